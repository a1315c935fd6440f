// The process-wide logger and the formatted printer.
//
// Log(...) writes one line to standard error: the local date and time
// ("YYYY/MM/DD HH:MM:SS "), the operands laid out by the line formatter, and
// a newline unless the text already ends in one. Operands carry text from
// outside (settings, paths, the server's and the client's messages), so
// every control byte in them but the tab (0x00 to 0x1F and 0x7F: a NUL, a
// terminal escape, a newline that would forge a line) is written as \xNN;
// only the line's own last newline stays.
// Println(...) writes the operands and a newline to standard output, with no
// date or time.
// Each line is formatted whole and written with one write(2) under a lock, so
// lines of concurrent tasks never mix; nothing is buffered in the process.
// Each thread formats the date and time once per second of the clock and
// reuses the text for the other lines of that second.
#pragma once

#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/format.h"
#include "platform/base/mutex.h"

namespace platform {

void LogOperands(std::span<const Operand> ops);
void PrintOperands(std::span<const Operand> ops);

template <class... A>
void Log(const A&... args) {
  const Operand ops[] = {Operand(args)...};
  LogOperands(ops);
}

template <class... A>
void Println(const A&... args) {
  const Operand ops[] = {Operand(args)...};
  PrintOperands(ops);
}

// Appends `text` to `out` with every control byte but the tab written as
// \xNN (lower-case hex).
void AppendEscapedControls(std::string& out, std::string_view text);

// The logger's date and time prefix for an instant, in local time.
std::string LogTimePrefix(std::time_t t);

// Writes all of `data` to `fd`: one write(2) unless the kernel takes less.
void WriteAll(int fd, std::string_view data);

namespace detail {
// The lock that serialises standard error.
Mutex& StderrMutex();
}  // namespace detail

// Runs `fn` under the lock that serialises standard error, so that nothing
// else that writes there can interleave with it.
template <class F>
void WithStderrLock(F&& fn) {
  const MutexLock lock(detail::StderrMutex());
  fn();
}

}  // namespace platform
