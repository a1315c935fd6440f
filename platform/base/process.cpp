/*
 * Sets process-wide state for a long run. PrepareLongRun ignores SIGPIPE and then raises the soft
 * limit on open files. A failure to raise the limit only goes to the log, and start-up carries on.
 */
#include "platform/base/process.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/file.h"
#include "platform/base/log.h"

namespace platform {
namespace {

// fs.nr_open: the most a process may raise its limit on open files to.
rlim_t KernelOpenFileCeiling() {
  constexpr rlim_t kFallback = 1 << 20;  // the kernel's default
  const Result<std::string> text = ReadFile("/proc/sys/fs/nr_open");
  if (!text.Ok() || text->empty()) return kFallback;
  const char* buf = text->c_str();
  char* end = nullptr;
  unsigned long long v = std::strtoull(buf, &end, 10);
  // If no digits are read or the value is zero, the result falls back to 1 << 20 (1048576).
  return (end == buf || v == 0) ? kFallback : static_cast<rlim_t>(v);
}

}  // namespace

void IgnoreBrokenPipes() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Error RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0)
    return Error(std::string("getrlimit RLIMIT_NOFILE: ") + std::strerror(errno));
  rlim_t want = lim.rlim_max;
  if (want == RLIM_INFINITY) want = KernelOpenFileCeiling();
  // A finite soft limit already at or above the target is kept, so it is never lowered. An
  // unlimited soft limit is set to the target.
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur >= want) return Error();
  // Only the soft limit changes; the hard limit is written back as it was read.
  lim.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
    return Error("setrlimit RLIMIT_NOFILE " + std::to_string(want) + ": " + std::strerror(errno));
  return Error();
}

void PrepareLongRun() {
  IgnoreBrokenPipes();
  if (Error err = RaiseOpenFileLimit()) Log("[Process] open files limit not raised:", err);
}

}  // namespace platform
