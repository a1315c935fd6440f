/*
 * Builds the process_ families afresh at each call from /proc/self/stat, /proc/stat,
 * /proc/self/fd, the process CPU clock and the open-file limit. ReadStat, BootTime and OpenFds
 * each return empty when their source cannot be read or parsed, and AppendProcessMetrics then
 * leaves out the families resting on that value while still writing the rest.
 */
#include "platform/metrics/internal/process_stats.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string_view>

#include "platform/base/file.h"
#include "platform/metrics/internal/exposition.h"

namespace platform::metrics {
namespace {

// The fields of /proc/self/stat after the command name, which may hold
// blanks and parentheses itself: field 3 (state) is fields[0].
struct Stat {
  uint64_t utime = 0, stime = 0, threads = 0, starttime = 0, vsize = 0, rss_pages = 0;
};

std::optional<Stat> ReadStat() {
  const Result<std::string> text = ReadFile("/proc/self/stat");
  if (!text.Ok()) return std::nullopt;
  // The command name in parentheses may itself hold ')' or spaces, so fields are counted from the
  // last ')'.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  uint64_t fields[30] = {};
  size_t index = 0;  // fields[0] is field 3 of proc(5)
  // Splits on spaces into at most 30 numbers; only the first 22 (fields 3 to 24) are used.
  while (!rest.empty() && index < 30) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t end = rest.find(' ');
    const std::string_view tok = rest.substr(0, end);
    std::from_chars(tok.data(), tok.data() + tok.size(), fields[index]);  // non-numbers stay 0
    ++index;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Fewer than 22 fields would leave rss (field 24, fields[21]) unread.
  if (index < 22) return std::nullopt;
  Stat s;
  // Field N of proc(5) is fields[N - 3]: utime, field 14, is fields[11].
  s.utime = fields[14 - 3];
  s.stime = fields[15 - 3];
  s.threads = fields[20 - 3];
  s.starttime = fields[22 - 3];
  s.vsize = fields[23 - 3];
  s.rss_pages = fields[24 - 3];
  return s;
}

std::optional<uint64_t> BootTime() {
  const Result<std::string> text = ReadFile("/proc/stat");
  if (!text.Ok()) return std::nullopt;
  // The leading newline anchors the match to a line start; the 7 bytes skipped below are "\nbtime
  // " itself.
  const size_t pos = text->find("\nbtime ");
  if (pos == std::string::npos) return std::nullopt;
  uint64_t v = 0;
  const char* begin = text->data() + pos + 7;
  if (std::from_chars(begin, text->data() + text->size(), v).ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<uint64_t> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  uint64_t n = 0;
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory's own descriptor
}

}  // namespace

void AppendProcessMetrics(std::string& out) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  // If the stat line cannot be read, the CPU family is left out as well, though its value comes
  // from the clock.
  if (const std::optional<Stat> s = ReadStat()) {
    // The process's CPU clock, to the nanosecond, rather than /proc's ticks
    // (10 ms): a light run must not read as no CPU at all.
    if (timespec cpu{}; ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu) == 0)
      AppendFamily(out, "process_cpu_seconds_total", "counter",
                   "Total user and system CPU time spent in seconds.",
                   static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9);
    // Resident pages times the page size: 1,000 pages of 4,096 bytes give 4,096,000.
    AppendFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
                 static_cast<double>(s->rss_pages) * static_cast<double>(page));
    AppendFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
                 static_cast<double>(s->vsize));
    AppendFamily(out, "process_threads", "gauge", "Number of OS threads in the process.",
                 static_cast<double>(s->threads));
    // starttime counts clock ticks after boot: boot at 1,000 s plus 250 ticks at 100 per second
    // gives 1,002.5 s. The family is skipped if sysconf gives no tick rate.
    if (const std::optional<uint64_t> boot = BootTime(); boot && ticks > 0)
      AppendFamily(out, "process_start_time_seconds", "gauge",
                   "Start time of the process since unix epoch in seconds.",
                   static_cast<double>(*boot) +
                       static_cast<double>(s->starttime) / static_cast<double>(ticks));
  }
  if (const std::optional<uint64_t> fds = OpenFds())
    AppendFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.",
                 static_cast<double>(*fds));
  struct rlimit lim {};
  // An unlimited limit is written as 2^64, the double nearest the largest uint64_t.
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0)
    AppendFamily(
        out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
        lim.rlim_cur == RLIM_INFINITY ? 1.8446744073709552e19 : static_cast<double>(lim.rlim_cur));
}

}  // namespace platform::metrics
