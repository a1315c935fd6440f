// Error values: empty on success, a message text otherwise.
//
// Failures travel as values through every layer. A default-constructed
// Error means "no error"; `if (err)` is true when there is one. An Error that
// a caller drops unread is a warning: every one is either passed up, logged
// or looked at. A value or an error travels as a Result (platform/base/result.h).
// An error may also carry a small kind code, where the layer that made it
// classifies its failures: the codes and their meaning are that layer's
// (it names them, and reads them back, in its own header); 0 means none.
// Layers above pass it on unchanged with the error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace platform {

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, uint8_t kind) : message_(std::move(message)), kind_(kind) {}

  explicit operator bool() const { return message_.has_value(); }
  // The message text; empty when there is no error.
  const std::string& Message() const {
    static const std::string kEmpty;
    return message_ ? *message_ : kEmpty;
  }
  // The kind code its maker gave it; 0 when there is no error or the maker
  // gave none.
  uint8_t Kind() const { return kind_; }

 private:
  std::optional<std::string> message_;
  uint8_t kind_ = 0;
};

}  // namespace platform
