// Error values and fatal errors.
//
// Operations that can fail return a utils::Error: an empty one on success, otherwise one carrying
// a message text and nothing else. Programming errors and conditions the library treats as
// impossible are raised as utils::FatalError exceptions instead; they are caught only at task
// boundaries, which hand them to PanicHandler.
#ifndef UTILS_ERROR_H_
#define UTILS_ERROR_H_

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace utils {

// The result of an operation that can fail. A default-constructed Error means success.
// An Error made from a message is a failure, even when the message is empty. Success costs no
// allocation, and copies of a failure share its text, so an Error is as small and cheap to pass
// as a pointer pair (it is also one of the kinds a Value holds, which sets a Value's size).
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::make_shared<const std::string>(std::move(message))) {}

  // True when this holds a failure.
  explicit operator bool() const { return message_ != nullptr; }
  bool ok() const { return message_ == nullptr; }

  // The failure's text; empty on success. Valid as long as this Error (or a copy) lives.
  const std::string& message() const { return message_ ? *message_ : NoText(); }

  // Equal when both are successes, or both failures with the same text.
  bool operator==(const Error& other) const {
    if (message_ == nullptr || other.message_ == nullptr) return message_ == other.message_;
    return *message_ == *other.message_;
  }

 private:
  static const std::string& NoText() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> message_;  // null on success
};

// A fatal error raised by the library (the analogue of a panic). Its what() is the failure's text.
class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace utils

#endif  // UTILS_ERROR_H_
