#include "platform/mongo/initialize.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include <mongoc/mongoc.h>

namespace platform::mongo {
namespace {

// libmongoc keeps its counters in a shared-memory object named
// "/mongoc-PID" (/dev/shm/mongoc-PID), which it creates as it initialises
// (Debian's build does that as the library is loaded, before main) and
// removes only when the process exits normally. A load test ends by a
// signal, and a failed start-up by _exit, so the name would stay behind, and
// a later process given the same PID would find it taken and warn on
// standard error. The mapping does not need its name, so the name goes as
// soon as it exists: however the process ends, it leaves nothing there.
void ReleaseCountersName() {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
  ::shm_unlink(name);  // ENOENT when counters are off or already released
}

// At load: the library's own initialisation has run before this program's.
[[maybe_unused]] const bool kCountersNameReleased = (ReleaseCountersName(), true);

}  // namespace

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Standard error carries only the system's own lines.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
    mongoc_log_trace_disable();
    mongoc_init();
    ReleaseCountersName();  // a build that initialises only here
  });
}

}  // namespace platform::mongo
