// How everything on the host's side reports a failure (the stand-in host,
// the tool's library, the Python module): a value that is either success or
// one line for the user naming what was wrong. Nothing that can fail answers
// a bare bool, an empty string for success or an out-parameter message; and
// a result cannot be dropped unread. It depends on the standard library
// alone, so that every layer above can reach it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace base {

/// Success, or a failure with its message.
class [[nodiscard]] Status {
 public:
  /// Success.
  Status() = default;
  /// A failure saying `message` (one line, no trailing newline).
  static Status Fail(std::string message) { return Status(std::move(message)); }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  /// What failed; empty on success.
  const std::string& message() const { return message_; }

  /// The same failure with `context` in front ("'look.json': " + message).
  Status Prefixed(const std::string& context) const {
    return failed_ ? Fail(context + message_) : Status();
  }

 private:
  explicit Status(std::string message) : message_(std::move(message)), failed_(true) {}
  std::string message_;
  bool failed_ = false;
};

/// A value, or the failure that kept it from being made.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : value_(std::move(value)) {}            // NOLINT: a value converts
  Expected(Status failure) : status_(std::move(failure)) {}  // NOLINT: so does a failure

  bool ok() const { return value_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Status& status() const { return status_; }
  const std::string& message() const { return status_.message(); }

  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace base
