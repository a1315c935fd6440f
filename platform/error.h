// Error values: empty on success, a message text otherwise.
//
// Failures travel as values through every layer. A default-constructed
// Error means "no error"; `if (err)` is true when there is one. An Error that
// a caller drops unread is a warning: every one is either passed up, logged
// or looked at. A value or an error travels as a Result (platform/result.h).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  explicit operator bool() const { return message_.has_value(); }
  // The message text; empty when there is no error.
  const std::string& message() const {
    static const std::string empty;
    return message_ ? *message_ : empty;
  }

 private:
  std::optional<std::string> message_;
};

}  // namespace platform
