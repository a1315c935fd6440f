#include "platform/base/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace platform {
namespace {

Mutex& StdoutMutex() {
  static Mutex m;
  return m;
}

}  // namespace

namespace detail {
Mutex& StderrMutex() {
  static Mutex m;
  return m;
}
}  // namespace detail

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard stream
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::string LogTimePrefix(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// The prefix of the current second, formatted once per second per thread:
// the calendar conversion and the formatting cost more than the rest of a
// typical line.
struct PrefixCache {
  std::time_t second = -1;
  std::string text;
};

const std::string& CurrentPrefix() {
  thread_local PrefixCache cache;
  const std::time_t now = std::time(nullptr);
  if (now != cache.second) {
    cache.text = LogTimePrefix(now);
    cache.second = now;
  }
  return cache.text;
}

}  // namespace

void AppendEscapedControls(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 0x20 && c != 0x7F) || c == '\t') {
      out += ch;
    } else {
      const char escaped[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, sizeof escaped);
    }
  }
}

namespace {

bool IsControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7F;
}

}  // namespace

void LogOperands(std::span<const Operand> ops) {
  std::string line;
  line.reserve(96);
  line += CurrentPrefix();
  const size_t body = line.size();
  AppendOperands(line, ops);
  // A newline that ends the text is the line's own; every other control
  // byte is escaped (most lines have none, and are left as they are).
  const bool ends_in_newline = line.size() > body && line.back() == '\n';
  if (ends_in_newline) line.pop_back();
  if (std::find_if(line.begin() + static_cast<std::ptrdiff_t>(body), line.end(), IsControl) !=
      line.end()) {
    std::string escaped(line, 0, body);
    AppendEscapedControls(escaped, std::string_view(line).substr(body));
    line.swap(escaped);
  }
  line += '\n';
  const MutexLock lock(detail::StderrMutex());
  WriteAll(STDERR_FILENO, line);
}

void PrintOperands(std::span<const Operand> ops) {
  std::string line = FormatLine(ops);
  const MutexLock lock(StdoutMutex());
  WriteAll(STDOUT_FILENO, line);
}

}  // namespace platform
