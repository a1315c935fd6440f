#include "run_metrics.h"

RunMetrics::RunMetrics(platform::metrics::Registry& registry)
    : workers_started(registry.AddGauge("dbstress_workers_started", "Workers started so far.")),
      workers_target(registry.AddGauge("dbstress_workers_target",
                                       "Workers the run will reach at full strength.")),
      sleep_lateness(registry.AddHistogram("dbstress_sleep_lateness_seconds",
                                           "How late each worker's sleep before a write ended.")),
      pool_threads(registry.AddGaugeFunction(
          "dbstress_pool_threads", "Threads of the task runtime's pool for blocking calls.")) {}

void RunMetrics::SleepEnded(platform::metrics::Clock::duration planned,
                            platform::metrics::Clock::duration actual) noexcept {
  sleep_lateness.Observe(actual > planned ? actual - planned
                                          : platform::metrics::Clock::duration::zero());
}

RunMetrics& ProcessRunMetrics() {
  // Never destroyed: recorded into until the process ends.
  static RunMetrics* const kMetrics = new RunMetrics(platform::metrics::Global());
  return *kMetrics;
}
