// SPDX-License-Identifier: MIT
// The one error idiom of the harness and the command: an operation returns a Result<T>, a
// value or the reason there is none, or a Status (Result<void>), success or the reason for a
// failure. A failure is made by returning Error{"reason"}.
#ifndef VORNEL_HOST_RESULT_H
#define VORNEL_HOST_RESULT_H

#include <optional>
#include <string>
#include <utility>

namespace vornel::host {

// Why an operation failed, in words for the user.
struct Error {
  std::string message;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}              // NOLINT: a value converts to a result
  Result(Error error) : error_(std::move(error.message)) {}  // NOLINT: so does an error
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  const std::string& error() const { return error_; }

 private:
  std::optional<T> value_;
  std::string error_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;                                                       // success
  Result(Error error) : failed_(true), error_(std::move(error.message)) {}  // NOLINT: an error converts
  explicit operator bool() const { return !failed_; }
  const std::string& error() const { return error_; }

 private:
  bool failed_ = false;
  std::string error_;
};

using Status = Result<void>;

}  // namespace vornel::host

#endif
