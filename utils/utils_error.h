// Error values and fatal errors.
//
// Operations that can fail return a utils::Error: an empty one on success, otherwise one carrying
// a message text and nothing else. Programming errors and conditions the library treats as
// impossible are raised as utils::FatalError exceptions instead; they are caught only at task
// boundaries, which hand them to PanicHandler.
#ifndef UTILS_ERROR_H_
#define UTILS_ERROR_H_

#include <stdexcept>
#include <string>
#include <utility>

namespace utils {

// The result of an operation that can fail. A default-constructed Error means success.
// An Error made from a message is a failure, even when the message is empty.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : failed_(true), message_(std::move(message)) {}

  // True when this holds a failure.
  explicit operator bool() const { return failed_; }
  bool ok() const { return !failed_; }

  // The failure's text; empty on success.
  const std::string& message() const { return message_; }

  bool operator==(const Error& other) const = default;

 private:
  bool failed_ = false;
  std::string message_;
};

// A fatal error raised by the library (the analogue of a panic). Its what() is the failure's text.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace utils

#endif  // UTILS_ERROR_H_
