#include "platform/metrics/metrics.h"

#include <cmath>

#include "platform/metrics/internal/exposition.h"
#include "platform/metrics/internal/process_stats.h"

namespace platform::metrics {
namespace {

constexpr auto kBoundNanos = [] {
  std::array<int64_t, kBucketBounds.size()> ns{};
  for (size_t i = 0; i < kBucketBounds.size(); ++i)
    ns[i] = static_cast<int64_t>(kBucketBounds[i] * 1e9 + 0.5);
  return ns;
}();

// The bounds as the le label writes them.
constexpr const char* kBoundLabels[kBucketBounds.size()] = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
    "0.5",    "1",     "2.5",    "5",     "10",   "20",    "30",   "60"};

void AppendHistogram(std::string& out, std::string_view name, std::string_view help,
                     const Histogram& h) {
  AppendFamilyHeader(out, name, "histogram", help);
  const auto counts = h.Buckets();
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    std::string labels = "{le=\"";
    labels += i < kBucketBounds.size() ? kBoundLabels[i] : "+Inf";
    labels += "\"}";
    AppendSample(out, bucket, labels, cumulative);
  }
  AppendSample(out, std::string(name) + "_sum", "", static_cast<double>(h.SumNanos()) / 1e9);
  AppendSample(out, std::string(name) + "_count", "", cumulative);
}

}  // namespace

void Histogram::Observe(Clock::duration d) noexcept {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  size_t i = 0;
  while (i < kBoundNanos.size() && ns > kBoundNanos[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_ns_.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
}

std::array<uint64_t, kBucketBounds.size() + 1> Histogram::Buckets() const noexcept {
  std::array<uint64_t, kBucketBounds.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

size_t FailureIndex(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::kServerSelection: return 0;
    case ErrorKind::kNetwork: return 1;
    case ErrorKind::kCommand: return 2;
    case ErrorKind::kWrite: return 3;
    case ErrorKind::kRefused:
    case ErrorKind::kUnspecified: return 4;
  }
  return 4;
}

void Registry::SleepEnded(Clock::duration planned, Clock::duration actual) noexcept {
  sleep_lateness_.Observe(actual > planned ? actual - planned : Clock::duration::zero());
}

void Registry::SlotWaitEnded(Clock::duration waited, bool observe) noexcept {
  if (observe) connection_wait_.Observe(waited);
  waiting_.fetch_sub(1, std::memory_order_relaxed);
}

void Registry::WriteCallEnded(Clock::duration took, Clock::duration call,
                              const Error& err) noexcept {
  write_duration_.Observe(took);
  write_call_duration_.Observe(call);
  if (err) {
    failures_[FailureIndex(err.Kind())].fetch_add(1, std::memory_order_relaxed);
    failed_.fetch_add(1, std::memory_order_relaxed);
  } else {
    succeeded_.fetch_add(1, std::memory_order_relaxed);
  }
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
}

uint64_t Registry::Writes(bool succeeded) const noexcept {
  return (succeeded ? succeeded_ : failed_).load(std::memory_order_relaxed);
}

void Registry::SetPoolThreadsSource(std::function<size_t()> source) {
  std::lock_guard lock(source_mu_);
  pool_threads_ = std::move(source);
}

std::string Registry::Text() {
  std::string out;
  out.reserve(8192);
  AppendFamily(out, "dbstress_workers_started", "gauge", "Workers started so far.",
               workers_started_.load(std::memory_order_relaxed));
  AppendFamily(out, "dbstress_workers_target", "gauge",
               "Workers the run will reach at full strength.",
               workers_target_.load(std::memory_order_relaxed));

  AppendFamilyHeader(out, "dbstress_writes_total", "counter",
                     "Record writes that ended, by outcome.");
  AppendSample(out, "dbstress_writes_total", "{outcome=\"succeeded\"}",
               succeeded_.load(std::memory_order_relaxed));
  AppendSample(out, "dbstress_writes_total", "{outcome=\"failed\"}",
               failed_.load(std::memory_order_relaxed));

  AppendFamilyHeader(out, "dbstress_write_failures_total", "counter",
                     "Failed record writes, by kind of failure.");
  for (size_t i = 0; i < kFailureKinds.size(); ++i) {
    const std::string labels = std::string("{kind=\"") + kFailureKinds[i] + "\"}";
    AppendSample(out, "dbstress_write_failures_total", labels,
                 failures_[i].load(std::memory_order_relaxed));
  }

  AppendHistogram(
      out, "dbstress_write_duration_seconds",
      "Duration of a record write as its worker waits for it: the wait for a connection slot "
      "and the client's update call.",
      write_duration_);
  AppendHistogram(
      out, "dbstress_write_call_duration_seconds",
      "Duration of the client's update call of a record write, without the wait for a slot.",
      write_call_duration_);
  AppendHistogram(out, "dbstress_connection_wait_seconds",
                  "Time a record write waited for a connection slot (bounded pool only).",
                  connection_wait_);
  AppendFamily(out, "dbstress_writes_waiting", "gauge",
               "Record writes waiting for a connection slot.",
               waiting_.load(std::memory_order_relaxed));
  AppendFamily(out, "dbstress_writes_in_flight", "gauge",
               "Record writes inside the client's update call.",
               in_flight_.load(std::memory_order_relaxed));
  AppendHistogram(out, "dbstress_sleep_lateness_seconds",
                  "How late each worker's sleep before a write ended.", sleep_lateness_);

  uint64_t threads = 0;
  {
    std::lock_guard lock(source_mu_);
    if (pool_threads_) threads = pool_threads_();
  }
  AppendFamily(out, "dbstress_pool_threads", "gauge",
               "Threads of the task runtime's pool for blocking calls.", threads);

  AppendProcessMetrics(out);
  return out;
}

Registry& Global() {
  static Registry* const kRegistry = new Registry();  // never destroyed: recorded into until exit
  return *kRegistry;
}

SlotWait::SlotWait(bool bounded) noexcept : start_(Clock::now()), bounded_(bounded), open_(true) {
  Global().SlotWaitBegan();
}

SlotWait::SlotWait(SlotWait&& other) noexcept
    : start_(other.start_), bounded_(other.bounded_), open_(std::exchange(other.open_, false)) {}

void SlotWait::End() noexcept {
  if (!std::exchange(open_, false)) return;
  Global().SlotWaitEnded(Clock::now() - start_, bounded_);
}

WriteCall::WriteCall() noexcept : open_(true) {
  Global().WriteCallBegan();
  start_ = call_start_ = Clock::now();
}

WriteCall::WriteCall(Clock::time_point start) noexcept : start_(start), open_(true) {
  Global().WriteCallBegan();
  call_start_ = Clock::now();
}

WriteCall::WriteCall(WriteCall&& other) noexcept
    : start_(other.start_),
      call_start_(other.call_start_),
      open_(std::exchange(other.open_, false)) {}

WriteCall::~WriteCall() {
  if (open_) Global().WriteCallAbandoned();
}

void WriteCall::End(const Error& result) noexcept {
  if (!std::exchange(open_, false)) return;
  const Clock::time_point now = Clock::now();
  Global().WriteCallEnded(now - start_, now - call_start_, result);
}

PoolThreadsSource::PoolThreadsSource(std::function<size_t()> source) : live_(true) {
  Global().SetPoolThreadsSource(std::move(source));
}

PoolThreadsSource::~PoolThreadsSource() {
  if (live_) Global().SetPoolThreadsSource({});
}

}  // namespace platform::metrics
