// Error values: empty on success, a message text otherwise.
//
// Failures travel as values through every layer. A default-constructed
// Error means "no error"; `if (err)` is true when there is one.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

class Error {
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
