// The one UTF-8 decoder: which byte sequences are well formed (the JSON
// reader keeps those and replaces the rest), the code points they carry
// (the configuration's key matching folds on them), and the encoding back.
#include "platform/base/utf8.h"

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

namespace utf8 = platform::utf8;

TEST(Utf8, SequenceLengthFollowsTheWellFormedTable) {
  struct Case {
    const char* name;
    std::string_view bytes;
    size_t length;
  } cases[] = {
      {"ascii", "a", 1},
      {"two bytes, lowest", "\xC2\x80", 2},
      {"overlong two bytes", "\xC1\xBF", 0},
      {"three bytes", "\xE2\x82\xAC", 3},
      {"overlong three bytes", "\xE0\x9F\xBF", 0},
      {"lowest three bytes", "\xE0\xA0\x80", 3},
      {"surrogate", "\xED\xA0\x80", 0},
      {"last before the surrogates", "\xED\x9F\xBF", 3},
      {"four bytes", "\xF0\x9F\x98\x80", 4},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", 4},
      {"lone continuation byte", "\x80", 0},
      {"byte never used", "\xFF", 0},
      {"cut short", "\xE2\x82", 0},
      {"bad continuation", "\xE2\x28\xA1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::SequenceLength(c.bytes, 0), c.length) << c.name;
  // A sequence is read where it starts, not from the start of the text.
  EXPECT_EQ(utf8::SequenceLength("ab\xE2\x82\xAC", 2), 3u);
  EXPECT_EQ(utf8::SequenceLength("ab\xE2\x82", 2), 0u);
}

TEST(Utf8, NextCodePointDecodesAndAdvances) {
  struct Case {
    const char* name;
    std::string_view bytes;
    uint32_t cp;
    size_t advance;
  } cases[] = {
      {"ascii", "K", 'K', 1},
      {"latin small long s", "\xC5\xBF", 0x17F, 2},
      {"kelvin sign", "\xE2\x84\xAA", 0x212A, 3},
      {"four bytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
      {"ill-formed byte",
       "\xFF"
       "a",
       0xFFFD, 1},
      {"cut short", "\xE2\x84", 0xFFFD, 1},
  };
  for (const Case& c : cases) {
    size_t i = 0;
    EXPECT_EQ(utf8::NextCodePoint(c.bytes, i), c.cp) << c.name;
    EXPECT_EQ(i, c.advance) << c.name;
  }
}

TEST(Utf8, AppendCodePointRoundTripsAtEveryLengthBoundary) {
  for (const uint32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    utf8::AppendCodePoint(cp, &s);
    const size_t expected = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    ASSERT_EQ(s.size(), expected) << std::hex << cp;
    EXPECT_EQ(utf8::SequenceLength(s, 0), expected) << std::hex << cp;
    size_t i = 0;
    EXPECT_EQ(utf8::NextCodePoint(s, i), cp) << std::hex << cp;
    EXPECT_EQ(i, s.size()) << std::hex << cp;
  }
}

}  // namespace
