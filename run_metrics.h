// The stress run's own measurements: the workers the run will reach and has
// started, how late each worker's sleep ended, and the task runtime's pool
// threads. Families of a metrics registry (platform/metrics/metrics.h): the
// process's from ProcessRunMetrics, which the metrics endpoint's start
// registers before it serves. Recording is a few relaxed atomic operations,
// from any thread.
#pragma once

#include "platform/metrics/metrics.h"

struct RunMetrics {
  // Registers the families in `registry`, which must outlive them.
  explicit RunMetrics(platform::metrics::Registry& registry);

  // A worker's sleep that should have lasted `planned` lasted `actual`: the
  // lateness goes into the histogram (a sleep never ends early; one that
  // seems to is on time).
  void SleepEnded(platform::metrics::Clock::duration planned,
                  platform::metrics::Clock::duration actual) noexcept;

  platform::metrics::Gauge& workers_started;
  platform::metrics::Gauge& workers_target;
  platform::metrics::Histogram& sleep_lateness;
  // Fed by the launcher from the runtime's stats while the run lasts.
  platform::metrics::GaugeFunction& pool_threads;
};

// The process's, in platform::metrics::Global(), registered at the first call.
RunMetrics& ProcessRunMetrics();
