// UTF-8 decoding, for the JSON reader's strings and the configuration's key
// matching. Pure functions on text the caller owns; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::utf8 {

// The length of the well-formed UTF-8 sequence at s[i] (Unicode table 3-7:
// no overlong forms, no surrogates, nothing above U+10FFFF), or 0 when the
// bytes there are not one. An ASCII byte is a sequence of 1. i < s.size().
size_t SequenceLength(std::string_view s, size_t i);

// The code point at s[i], advancing i past it. A byte that begins no
// well-formed sequence is U+FFFD and advances i by one.
uint32_t NextCodePoint(std::string_view s, size_t& i);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF).
void AppendCodePoint(uint32_t cp, std::string* out);

}  // namespace platform::utf8
