// The standard process metrics of the running process, read from /proc and
// the resource limits at each call (any thread; a few small file reads).
#pragma once

#ifndef DBSTRESS_METRICS_INTERNAL
#error \
    "platform/metrics/internal/process_stats.h is internal to platform/metrics; outside it use platform/metrics/metrics.h or metrics_server.h"
#endif

#include <string>

namespace platform::metrics {

// Appends the process_ families in the text exposition format:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds,
// process_threads, process_start_time_seconds. A value that cannot be read
// leaves its family out.
void AppendProcessMetrics(std::string& out);

}  // namespace platform::metrics
