/*
 * Builds and writes the panic report. PanicText captures up to 64 return addresses with backtrace
 * and turns each into a line through DescribeFrame. Panic writes that text under the
 * standard-error lock, then calls _exit, so no destructor or handler runs afterwards.
 */
#include "platform/base/panic.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/base/log.h"

namespace platform {
namespace {

// backtrace_symbols gives "file(mangled+0xoff) [0xaddr]"; show the
// demangled name where there is one.
std::string DescribeFrame(const char* raw) {
  std::string s(raw);
  size_t open = s.find('(');
  size_t plus = s.find('+', open == std::string::npos ? 0 : open);
  // With no '(' or '+', or with nothing between them, the raw line is kept. For example,
  // "a.out(_Z3foov+0x1c)" becomes "a.out(foo()+0x1c)".
  if (open == std::string::npos || plus == std::string::npos || plus == open + 1) return s;
  std::string mangled = s.substr(open + 1, plus - open - 1);
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
  if (status != 0 || !name) return s;
  return s.substr(0, open + 1) + name.get() + s.substr(plus);
}

}  // namespace

std::string PanicText(std::string_view message, int skip_frames) {
  std::string out = "panic: ";
  out.append(message);
  out += "\n\n";
  void* frames[64];
  int n = backtrace(frames, 64);
  char** symbols = backtrace_symbols(frames, n);
  out += "stack of the failing task:\n";
  // Frame 0 is this function itself.
  for (int i = 1 + skip_frames; i < n; ++i) {
    out += "\t";
    out += symbols ? DescribeFrame(symbols[i]) : std::string("?");
    out += '\n';
  }
  std::free(symbols);
  return out;
}

void Panic(std::string_view message) {
  // Skipping one more frame drops Panic itself, so the trace starts at its caller.
  std::string text = PanicText(message, 1);
  WithStderrLock([&] { WriteAll(STDERR_FILENO, text); });
  _exit(2);
}

}  // namespace platform
