/*
 * Checks that FormatOperands puts one blank between operands without trimming, so a text ending in
 * a blank yields two. Integers print in decimal, even at their extremes. An Error prints its
 * message, or nothing when default-built. A pointer prints as hex or <nil>, and a RecordRef prints
 * its fields inside &{...}, or <nil> for a null record. FormatLine gives the same text plus a
 * newline.
 */
#include "platform/base/format.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::Error;
using platform::Operand;

struct Sample {
  int x;
};

// The expected address text: the pointer goes through uintptr_t and is widened to uintmax_t to
// match %jx, giving 0x and lower-case digits.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
  return buf;
}

TEST(LineFormatter, OperandForms) {
  Sample s{};
  const Error err("boom: it broke");
  const Error none;
  struct Case {
    std::vector<Operand> ops;
    std::string want;
  };
  const std::string msg = "text";
  const Case cases[] = {
      {{"a", "b"}, "a b"},
      {{"trailing ", "x"}, "trailing  x"},  // a text ending in a blank gets a second one
      {{"[LoadConfig] read fail ", "./db.json", ",", "err"},
       "[LoadConfig] read fail  ./db.json , err"},
      {{int64_t{-42}, uint64_t{42}}, "-42 42"},
      {{std::numeric_limits<int64_t>::min()}, "-9223372036854775808"},
      {{std::numeric_limits<uint64_t>::max()}, "18446744073709551615"},
      {{0, int64_t{0}}, "0 0"},
      {{"set fail:", uint64_t{7999}}, "set fail: 7999"},
      {{"e:", err}, "e: boom: it broke"},
      {{"e:", none}, "e: "},
      {{msg, ""}, "text "},
      {{Operand::RecordRef(&s, {Operand::Pointer(&s)})}, "&{" + Hex(&s) + "}"},
      {{Operand::RecordRef(&s, {Operand::Pointer(nullptr)})}, "&{<nil>}"},
      {{Operand::RecordRef(&s, {Operand::Pointer(nullptr), "f", int64_t{3}})}, "&{<nil> f 3}"},
      {{Operand::RecordRef(nullptr, {Operand::Pointer(&s)})}, "<nil>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::FormatOperands(c.ops), c.want);
    EXPECT_EQ(platform::FormatLine(c.ops), c.want + "\n");
  }
  // No operands means no separators or text, so the line is the newline alone.
  EXPECT_EQ(platform::FormatLine(std::vector<Operand>{}), "\n");
}

TEST(LineFormatter, AddressIsLowerCaseHex) {
  const std::string p = platform::FormatOperands(
      // NOLINTNEXTLINE(performance-no-int-to-ptr): an address of a known value, never read
      std::vector<Operand>{Operand::Pointer(reinterpret_cast<const void*>(uintptr_t{0xABCDEF12}))});
  // 0xABCDEF12 comes back as lower-case digits with no padding to pointer width.
  EXPECT_EQ(p, "0xabcdef12");
}

}  // namespace
