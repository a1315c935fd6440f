// The line formatter: lays out operands with exactly one blank between every
// two of them, whatever their kinds.
//
// Operand forms:
//   text                 unchanged, without quotes
//   signed / unsigned    64-bit integers in decimal, "-" when negative
//   Error                its message text
//   record reference     "&{" fields separated by one blank "}", or "<nil>"
//   reference field      its address in lower-case hex with "0x", or "<nil>"
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"

namespace platform {

class Operand {
 public:
  Operand(std::string_view text) : v_(text) {}
  Operand(const char* text) : v_(std::string_view(text)) {}
  Operand(const std::string& text) : v_(std::string_view(text)) {}
  Operand(const Error& err) : v_(std::string_view(err.Message())) {}
  template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>) Operand(T n) {
    if constexpr (std::is_signed_v<T>)
      v_ = static_cast<int64_t>(n);
    else
      v_ = static_cast<uint64_t>(n);
  }

  // A reference field of a record: its address, or "<nil>" when null.
  static Operand Pointer(const void* p);
  // A reference to a record: "&{f1 f2 ...}", or "<nil>" when `record` is null.
  static Operand RecordRef(const void* record, std::initializer_list<Operand> fields);

  void AppendTo(std::string& out) const;

 private:
  struct Rendered {
    std::string text;
  };
  explicit Operand(Rendered r) : v_(std::move(r)) {}
  std::variant<std::string_view, int64_t, uint64_t, Rendered> v_;
};

// The operands joined with one blank between every two; no newline.
std::string FormatOperands(std::span<const Operand> ops);
// The same, appended to `out`.
void AppendOperands(std::string& out, std::span<const Operand> ops);
// The same followed by one newline.
std::string FormatLine(std::span<const Operand> ops);

}  // namespace platform
