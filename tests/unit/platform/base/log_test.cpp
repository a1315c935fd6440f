/*
 * Checks the logging helpers by capturing what they print. Log writes one line to stderr for each
 * call. Each line starts with the 20-byte local-time stamp that LogTimePrefix makes, and its
 * operands follow, joined by single spaces. Control bytes in the operands are escaped, and one
 * trailing newline is dropped. Println writes to stdout with no stamp. Each test splits the
 * captured text at newlines and matches every line against a regex; the threaded tests also check
 * that the stamps follow the clock and that lines from different threads never mix.
 */
#include "platform/base/log.h"

#include <chrono>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Logger, TimePrefixIsZeroPaddedLocalTime) {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  // mktime reads the fields as local time, and -1 lets it decide on daylight saving, so
  // LogTimePrefix must give back the same fields; the one-digit values show the zero padding.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  EXPECT_EQ(platform::LogTimePrefix(t), "2024/01/02 03:04:05 ");
}

TEST(Logger, OneLinePerCallWithDatePrefix) {
  testing::internal::CaptureStderr();
  platform::Log("[DBSet] instance:", int64_t{12});
  platform::Log("ends in newline\n");
  platform::Log("a ", "b");
  const std::string out = testing::internal::GetCapturedStderr();
  // The stamp is 20 bytes: 10 for the date, a space, 8 for the time and a trailing space, which is
  // why the lines are cut at 20 below.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  // start moves past each newline, so it equals out.size() afterwards only if the captured text
  // ends in a newline.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(out.substr(start, nl - start));
  EXPECT_EQ(start, out.size()) << "output must end in a newline";
  ASSERT_EQ(lines.size(), 3u) << out;
  // "a  b" keeps the first operand's own space plus the joining one, and "ends in newline" loses
  // its own newline instead of leaving an empty line.
  const std::string bodies[] = {"[DBSet] instance: 12", "ends in newline", "a  b"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_GE(lines[i].size(), 20u);
    EXPECT_TRUE(std::regex_match(lines[i].substr(0, 20), line)) << lines[i];
    EXPECT_EQ(lines[i].substr(20), bodies[i]);
  }
}

TEST(Logger, PrefixFollowsTheClockAcrossSeconds) {
  // Lines for a little over a second, from two threads: each line carries
  // the second in which it was logged, never a stale one.
  struct Line {
    // The clock is read just before and just after the call, so the stamp must equal one of the
    // two even if the second turns during the call.
    std::time_t before, after;
  };
  std::vector<Line> made[2];
  testing::internal::CaptureStderr();
  {
    // The jthreads join when this block ends, so all output is captured and both vectors are
    // complete before they are read; each thread writes only its own made[t].
    std::vector<std::jthread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&made, t] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        while (std::chrono::steady_clock::now() < end) {
          Line l;
          l.before = std::time(nullptr);
          // The line carries its thread and its index in made[t], taken before the push, so the
          // parser can find the clock readings for exactly that line.
          platform::Log("tick", int64_t{t}, int64_t(made[t].size()));
          l.after = std::time(nullptr);
          made[t].push_back(l);
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      });
  }
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex line(R"((.{20})tick (\d) (\d+))");
  size_t start = 0, checked = 0;
  std::set<std::string> prefixes;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::smatch m;
    const std::string l = out.substr(start, nl - start);
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    // at() throws if a printed index was never recorded.
    const Line& at = made[std::stoi(m[2])].at(std::stoul(m[3]));
    const std::string prefix = m[1];
    EXPECT_TRUE(prefix == platform::LogTimePrefix(at.before) ||
                prefix == platform::LogTimePrefix(at.after))
        << l;
    prefixes.insert(prefix);
    ++checked;
  }
  // Every recorded call must have produced exactly one matching line.
  EXPECT_EQ(checked, made[0].size() + made[1].size());
  // 1200 ms of logging always crosses at least one change of second, so at least two distinct
  // stamps must appear.
  EXPECT_GE(prefixes.size(), 2u) << "the run spans a change of second";
}

// Text from outside reaches the log with its control bytes escaped, so that
// a raw NUL, a terminal escape or a forged line never does.
TEST(Logger, ControlBytesInOperandsAreEscaped) {
  struct Case {
    std::string text;
    std::string body;  // the line without its prefix and newline
  };
  const Case cases[] = {
      {std::string("x.acks\0junk", 11), "x.acks\\x00junk"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"forged\n2024/01/02 03:04:05 [DBInit] MongoDB init success:",
       "forged\\x0a2024/01/02 03:04:05 [DBInit] MongoDB init success:"},
      {"cr\rlf\r\n", "cr\\x0dlf\\x0d"},
      {"del\x7f bell\a", "del\\x7f bell\\x07"},
      {"tab\tkept, UTF-8 \xc3\xa9 kept", "tab\tkept, UTF-8 \xc3\xa9 kept"},
      {"ends in its newline\n", "ends in its newline"},
      {"\n\n", "\\x0a"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    platform::Log("[Acks] path", c.text);
    const std::string out = testing::internal::GetCapturedStderr();
    const std::string want = "[Acks] path " + c.body;
    // 21 bytes is the 20-byte stamp plus at least the final newline.
    ASSERT_GE(out.size(), 21u) << c.body;
    EXPECT_EQ(out.substr(20), want + "\n") << c.body;
    // The newline must be the last byte and the only one, so an operand can never start a line of
    // its own; for "\n\n" the final newline is dropped and the other is escaped as \x0a.
    EXPECT_EQ(out.find('\n'), out.size() - 1) << c.body;
  }
}

TEST(Printer, NoDateAndOneNewline) {
  testing::internal::CaptureStdout();
  platform::Println("set fail:", uint64_t{3});
  platform::Println("set fail:", uint64_t{4});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "set fail: 3\nset fail: 4\n");
}

TEST(Logger, ConcurrentLinesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  // A 300-byte filler makes each line long, so a write that reached stderr in pieces would show up
  // as a line that fails the regex.
  const std::string filler(300, 'x');
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) platform::Log("worker", int64_t{t}, filler, int64_t{i});
      });
  }
  const std::string out = testing::internal::GetCapturedStderr();
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} worker (\d+) x{300} (\d+))");
  std::set<std::pair<int, int>> seen;
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::smatch m;
    const std::string l = out.substr(start, nl - start);
    // Only the first 80 bytes are printed, to keep a failure message short.
    ASSERT_TRUE(std::regex_match(l, m, line)) << "mixed line: " << l.substr(0, 80);
    seen.emplace(std::stoi(m[1]), std::stoi(m[2]));
  }
  // 8 threads × 400 lines gives 3200 distinct (thread, index) pairs, so no line may be lost or
  // merged into another.
  EXPECT_EQ(seen.size(), size_t{kThreads} * kLines);
}

}  // namespace
