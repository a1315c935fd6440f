/*
 * Renders Operands as text. An Operand holds borrowed text (the caller's string must outlive it),
 * a 64-bit integer, or text already rendered by Pointer or RecordRef. AppendTo writes whichever of
 * these it holds. AppendOperands joins the operands with single blanks, and FormatOperands and
 * FormatLine are built on it.
 */
#include "platform/base/format.h"

#include <charconv>
#include <cstdio>

namespace platform {

Operand Operand::Pointer(const void* p) {
  if (p == nullptr) return Operand(Rendered{"<nil>"});
  // Room for "0x", two hex digits per address byte and the terminating NUL: 19 bytes where
  // uintptr_t is 8 bytes.
  char buf[2 + 2 * sizeof(uintptr_t) + 1];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
  return Operand(Rendered{buf});
}

Operand Operand::RecordRef(const void* record, std::initializer_list<Operand> fields) {
  if (record == nullptr) return Operand(Rendered{"<nil>"});
  std::string s = "&{";
  bool first = true;
  for (const Operand& f : fields) {
    if (!first) s += ' ';
    first = false;
    f.AppendTo(s);
  }
  s += '}';
  return Operand(Rendered{std::move(s)});
}

void Operand::AppendTo(std::string& out) const {
  // 24 bytes hold any 64-bit decimal: INT64_MIN takes 20 characters with its sign, and UINT64_MAX
  // takes 20 digits.
  char buf[24];
  if (const auto* t = std::get_if<std::string_view>(&v_)) {
    out.append(*t);
  } else if (const auto* i = std::get_if<int64_t>(&v_)) {
    auto r = std::to_chars(buf, buf + sizeof buf, *i);
    out.append(buf, r.ptr);
  } else if (const auto* u = std::get_if<uint64_t>(&v_)) {
    auto r = std::to_chars(buf, buf + sizeof buf, *u);
    out.append(buf, r.ptr);
  } else {
    out.append(std::get<Rendered>(v_).text);
  }
}

void AppendOperands(std::string& out, std::span<const Operand> ops) {
  bool first = true;
  for (const Operand& op : ops) {
    if (!first) out += ' ';
    first = false;
    op.AppendTo(out);
  }
}

std::string FormatOperands(std::span<const Operand> ops) {
  std::string out;
  out.reserve(64);
  AppendOperands(out, ops);
  return out;
}

std::string FormatLine(std::span<const Operand> ops) {
  std::string out = FormatOperands(ops);
  out += '\n';
  return out;
}

}  // namespace platform
