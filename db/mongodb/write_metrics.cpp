/*
 * Defines the write measurement families and two tokens that carry one write through them:
 * SlotWait counts it as waiting until it holds a slot, then WriteCall counts it in flight and, at
 * End, records both durations and the outcome. Each token's open_ flag makes ending happen once,
 * and a move hands that flag over, so each gauge goes up and down exactly once per write. The
 * families live in a never-destroyed instance in the global registry.
 */
#include "db/mongodb/write_metrics.h"

#include <utility>

#include "platform/mongo/error_kind.h"

namespace mongodb {
namespace {

using platform::metrics::Clock;

// Indexed by kSucceeded and kFailed below, so the order of the label values must match those
// constants.
constexpr std::array<std::string_view, 2> kOutcomes = {"succeeded", "failed"};
constexpr size_t kSucceeded = 0, kFailed = 1;

}  // namespace

// Returns a position in kFailureKinds: for example, kNetwork gives 1 ("network"). kRefused and
// kUnspecified share 4 ("refused").
size_t FailureIndex(const platform::Error& err) noexcept {
  using platform::mongo::ErrorKind;
  switch (platform::mongo::KindOf(err)) {
    case ErrorKind::kServerSelection: return 0;
    case ErrorKind::kNetwork: return 1;
    case ErrorKind::kCommand: return 2;
    case ErrorKind::kWrite: return 3;
    case ErrorKind::kRefused:
    case ErrorKind::kUnspecified: return 4;
  }
  // Reached only for a kind outside the listed cases, which is also counted as refused.
  return 4;
}

WriteMetrics::WriteMetrics(platform::metrics::Registry& registry)
    : writes(registry.AddCounters("dbstress_writes_total", "Record writes that ended, by outcome.",
                                  "outcome", kOutcomes)),
      failures(registry.AddCounters("dbstress_write_failures_total",
                                    "Failed record writes, by kind of failure.", "kind",
                                    kFailureKinds)),
      write_duration(registry.AddHistogram(
          "dbstress_write_duration_seconds",
          "Duration of a record write as its worker waits for it: the wait for a connection "
          "slot and the client's update call.")),
      write_call_duration(registry.AddHistogram(
          "dbstress_write_call_duration_seconds",
          "Duration of the client's update call of a record write, without the wait for a "
          "slot.")),
      connection_wait(registry.AddHistogram(
          "dbstress_connection_wait_seconds",
          "Time a record write waited for a connection slot (bounded pool only).")),
      waiting(registry.AddGauge("dbstress_writes_waiting",
                                "Record writes waiting for a connection slot.")),
      in_flight(registry.AddGauge("dbstress_writes_in_flight",
                                  "Record writes inside the client's update call.")) {}

WriteMetrics& ProcessWriteMetrics() {
  // Never destroyed: recorded into until the process ends.
  static WriteMetrics* const kMetrics = new WriteMetrics(platform::metrics::Global());
  return *kMetrics;
}

SlotWait::SlotWait(bool bounded, WriteMetrics& metrics) noexcept
    : metrics_(&metrics), start_(Clock::now()), bounded_(bounded), open_(true) {
  metrics_->waiting.Add(1);
}

// The moved-from token is left closed, so its destructor's End changes nothing.
SlotWait::SlotWait(SlotWait&& other) noexcept
    : metrics_(other.metrics_),
      start_(other.start_),
      bounded_(other.bounded_),
      open_(std::exchange(other.open_, false)) {}

void SlotWait::End() noexcept {
  // A second End, including the one the destructor makes, is a no-op.
  if (!std::exchange(open_, false)) return;
  // On an unbounded pool the wait still leaves the gauge but is not observed.
  if (bounded_) metrics_->connection_wait.Observe(Clock::now() - start_);
  metrics_->waiting.Add(-1);
}

WriteCall::WriteCall(Clock::time_point start, WriteMetrics& metrics) noexcept
    : metrics_(&metrics), start_(start), open_(true) {
  metrics_->in_flight.Add(1);
  call_start_ = Clock::now();
}

WriteCall::WriteCall(WriteCall&& other) noexcept
    : metrics_(other.metrics_),
      start_(other.start_),
      call_start_(other.call_start_),
      open_(std::exchange(other.open_, false)) {}

// Ended only by destruction: leaves the gauge but records no duration or outcome.
WriteCall::~WriteCall() {
  if (open_) metrics_->in_flight.Add(-1);
}

void WriteCall::End(const platform::Error& result) noexcept {
  if (!std::exchange(open_, false)) return;
  const Clock::time_point now = Clock::now();
  metrics_->write_duration.Observe(now - start_);
  metrics_->write_call_duration.Observe(now - call_start_);
  // A failure counts once by kind and once as failed, so the kind counters sum to writes[kFailed].
  if (result) {
    metrics_->failures[FailureIndex(result)].Add();
    metrics_->writes[kFailed].Add();
  } else {
    metrics_->writes[kSucceeded].Add();
  }
  // The gauge drops last, after both histograms and the counters are recorded.
  metrics_->in_flight.Add(-1);
}

}  // namespace mongodb
