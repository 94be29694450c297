#include <gtest/gtest.h>

#include "pattern/pattern.h"

using namespace grazel;

// The first draws of the C runtime's sequence for seed 1 (the sequence any
// program gets from rand() without srand), and for seed 0.
TEST(CrtRandom, ReplaysKnownSequence) {
  CrtRandom one(1);
  for (int32_t expected : {41, 18467, 6334, 26500, 19169, 15724, 11478, 29358})
    EXPECT_EQ(one.Next(), expected);
  CrtRandom zero(0);
  for (int32_t expected : {38, 7719, 21238, 2437, 8855}) EXPECT_EQ(zero.Next(), expected);
}
