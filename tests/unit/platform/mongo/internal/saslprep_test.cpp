#include "platform/mongo/internal/saslprep.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using platform::SaslPrep;

TEST(SaslPrep, PreparesAsRfc4013Says) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"ASCII unchanged", "I-am-Pw 1", "I-am-Pw 1"},
      {"soft hyphen mapped to nothing", "I\xC2\xADX", "IX"},
      {"no-break space mapped to space",
       "a\xC2\xA0"
       "b",
       "a b"},
      {"compatibility form normalised", "\xE2\x85\xA8", "IX"},  // ROMAN NUMERAL NINE
      {"unassigned code point allowed", "\xC8\xB7", "\xC8\xB7"},
      {"right-to-left text",
       "\xD8\xA7"
       "1"
       "\xD8\xA8",
       "\xD8\xA7"
       "1"
       "\xD8\xA8"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> out = SaslPrep(c.in);
    ASSERT_TRUE(out.Ok()) << c.name << ": " << out.Error().Message();
    EXPECT_EQ(*out, c.out) << c.name;
  }
}

TEST(SaslPrep, RefusesWithoutQuotingTheInput) {
  struct Case {
    const char* name;
    std::string in;
  } cases[] = {
      {"ASCII control", "\xCE\xB6\x07"},
      {"embedded NUL", std::string("\xCE\xB6\0\xCE\xB6", 5)},
      {"replacement character", "\xEF\xBF\xBD"},
      {"private use", "\xEE\x80\x80"},
      {"right-to-left mixed with left-to-right", "\xD8\xA7\xCE\xB6"},
      {"right-to-left ending in a digit",
       "\xD8\xA7"
       "1"},
      {"not UTF-8", "\xFF\xFE"},
  };
  for (const Case& c : cases) {
    platform::Result<std::string> out = SaslPrep(c.in);
    ASSERT_FALSE(out.Ok()) << c.name;
    const platform::Error err = out.Error();
    ASSERT_TRUE(err) << c.name;
    EXPECT_FALSE(err.Message().empty()) << c.name;
    for (char ch : c.in)
      EXPECT_EQ(err.Message().find(ch), std::string::npos) << c.name << ": " << err.Message();
  }
}

}  // namespace
