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
  Unspecified,
  ServerSelection,  // no suitable server within the selection timeout
  Network,          // connecting, reading or writing a connection
  Command,          // the server refused the command
  Write,            // a write error or a write-concern error in the reply
  Refused,          // refused by the client before anything was sent
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, ErrorKind kind) : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return message_.has_value(); }
  // The message text; empty when there is no error.
  const std::string& message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }
  // Unspecified when there is no error or the maker did not say.
  ErrorKind kind() const { return kind_; }

 private:
  std::optional<std::string> message_;
  ErrorKind kind_ = ErrorKind::Unspecified;
};

}  // namespace platform
