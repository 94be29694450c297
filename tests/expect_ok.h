// EXPECT_OK(expr) and ASSERT_OK(expr): expr, a base::Status or
// base::Expected<T>, succeeded; otherwise the failure shows its message.
#pragma once

#include <gtest/gtest.h>

#define EXPECT_OK(expr)                             \
  do {                                              \
    const auto& result_ = (expr);                   \
    EXPECT_TRUE(result_.ok()) << result_.message(); \
  } while (false)

#define ASSERT_OK(expr)                             \
  do {                                              \
    const auto& result_ = (expr);                   \
    ASSERT_TRUE(result_.ok()) << result_.message(); \
  } while (false)
