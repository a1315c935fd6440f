// Hexadecimal digits and percent-decoding, as the JSON reader, the metrics
// endpoint and the connection string's reading all use them.
#include "platform/base/hex.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::HexDigitValue;
using platform::PercentDecode;

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  const std::string digits = "0123456789abcdef";
  for (size_t v = 0; v < digits.size(); ++v) {
    EXPECT_EQ(HexDigitValue(digits[v]), static_cast<int>(v)) << digits[v];
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[v])));
    EXPECT_EQ(HexDigitValue(upper), static_cast<int>(v)) << upper;
  }
  // The neighbours of each range, and bytes beyond ASCII.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', ' ', '\0', '\x80', '\xff'})
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(Hex, PercentDecodingTakesOnlyWholeEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"p%40ss", "p@ss"},
      {"%2f%2F", "//"},
      {"/%6detrics", "/metrics"},
      {"%00x", std::string("\0x", 2)},
      {"%ff", "\xff"},
      {"100%", "100%"},  // a '%' at the end
      {"%4", "%4"},      // one digit only
      {"%zz", "%zz"},    // no digits
      {"%4g", "%4g"},    // the second is no digit
      {"%%41", "%A"},    // the first '%' is kept, the second decodes
      {"%2541", "%41"},  // decoded once, never again
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PercentDecode(c.in), c.out) << c.in;
}

}  // namespace
