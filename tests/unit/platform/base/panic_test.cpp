#include "platform/base/panic.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

// Outside the anonymous namespace, so that its name is exported and shows in
// the trace.
std::string PanicTextFromNamedCaller();
[[gnu::noinline]] std::string PanicTextFromNamedCaller() {
  std::string text = platform::PanicText("x");
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return text;
}

namespace {

TEST(Termination, PanicWritesMessageBlankLineTraceAndExitsTwo) {
  EXPECT_EXIT(platform::Panic("db init fail"), testing::ExitedWithCode(2),
              "^panic: db init fail\n\n.+\n");
}

TEST(Termination, TraceNamesTheCallingFunction) {
  const std::string text = PanicTextFromNamedCaller();
  EXPECT_THAT(text, testing::StartsWith("panic: x\n\n"));
  EXPECT_THAT(text, testing::HasSubstr("(PanicTextFromNamedCaller"));
}

}  // namespace
