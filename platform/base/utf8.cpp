/*
 * Decodes and encodes UTF-8 one code point at a time. SequenceLength checks the bytes at an offset
 * against the well-formed ranges. NextCodePoint uses it either to decode a sequence or to give
 * U+FFFD for one bad byte. AppendCodePoint writes the reverse encoding.
 */
#include "platform/base/utf8.h"

namespace platform::utf8 {

size_t SequenceLength(std::string_view s, size_t i) {
  const auto byte = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  const unsigned b0 = byte(0);
  if (b0 < 0x80) return 1;
  size_t len;
  // Only the second byte's range depends on the lead byte: E0 and F0 raise its floor to shut out
  // overlong forms, ED lowers its ceiling to shut out surrogates, and F4 lowers it to stay at or
  // below U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Checked before any continuation byte is read, so a sequence cut short by the end of s gives 0
  // instead of reading past it.
  if (s.size() - i < len) return 0;
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t k = 2; k < len; ++k)
    if (byte(k) < 0x80 || byte(k) > 0xBF) return 0;
  return len;
}

uint32_t NextCodePoint(std::string_view s, size_t& i) {
  const size_t len = SequenceLength(s, i);
  const uint32_t b0 = static_cast<unsigned char>(s[i]);
  if (len == 0) {
    ++i;
    return 0xFFFD;
  }
  // The lead byte keeps 7, 5, 4 or 3 payload bits and each continuation byte adds 6: C3 A9 gives
  // (3 << 6) | 0x29 = 0xE9.
  uint32_t cp = len == 1 ? b0 : len == 2 ? b0 & 0x1F : len == 3 ? b0 & 0x0F : b0 & 0x07;
  for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

void AppendCodePoint(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform::utf8
