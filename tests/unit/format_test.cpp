#include "platform/format.h"

#include <gtest/gtest.h>

namespace {
TEST(Placeholder, Builds) { EXPECT_EQ(platform::FormatLine(std::vector<platform::Operand>{"a", 1}), "a 1\n"); }
}  // namespace
