// Error values: empty on success, a message text otherwise.
//
// Failures travel as values through every layer. A default-constructed
// Error means "no error"; `if (err)` is true when there is one. An Error that
// a caller drops unread is a warning: every one is either passed up, logged
// or looked at. A value or an error travels as a Result (platform/base/result.h).
// An error may also say what kind of failure it is, where the layer that
// made it knows (the MongoDB client adapter does); layers above pass it on
// unchanged with the error.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

// What failed, as the client adapter classifies an operation's failure.
enum class ErrorKind {
  kUnspecified,
  kServerSelection,  // no suitable server within the selection timeout
  kNetwork,          // connecting, reading or writing a connection
  kCommand,          // the server refused the command
  kWrite,            // a write error or a write-concern error in the reply
  kRefused,          // refused by the client before anything was sent
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return message_.has_value(); }
  // The message text; empty when there is no error.
  const std::string& Message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // Unspecified when there is no error or the maker did not say.
  ErrorKind Kind() const { return kind_; }

 private:
  std::optional<std::string> message_;
  ErrorKind kind_ = ErrorKind::kUnspecified;
};

}  // namespace platform
