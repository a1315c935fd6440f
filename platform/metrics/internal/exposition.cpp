/*
 * Appends pieces of the text exposition to a caller-owned string; numbers go through
 * std::to_chars, which ignores the locale and, for a double with no format given, writes the
 * shortest text that reads back exactly.
 */
#include "platform/metrics/internal/exposition.h"

#include <charconv>

namespace platform::metrics {

void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

void AppendNumber(std::string& out, double v) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // If conversion fails, nothing is appended.
  out.append(buf, ec == std::errc() ? end : buf);
}

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

void AppendNumber(std::string& out, int64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace platform::metrics
