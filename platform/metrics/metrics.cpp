/*
 * Implements the recording types and the registry: Histogram sorts each duration into one bucket
 * with relaxed atomics, GaugeFunction guards its source with its mutex, and Registry keeps one
 * heap-allocated Family per registration. Text has each Family append its header and series in
 * registration order under the lock, then adds the process figures.
 */
#include "platform/metrics/metrics.h"

#include "platform/metrics/internal/exposition.h"
#include "platform/metrics/internal/process_stats.h"

namespace platform::metrics {
namespace {

// The bounds in seconds, as the le label writes them.
constexpr const char* kBoundLabels[kBucketBoundsNanos.size()] = {
    "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025", "0.05", "0.1", "0.25",
    "0.5",    "1",     "2.5",    "5",     "10",   "20",    "30",   "60"};

// Turns per-bucket counts into cumulative ones: with counts {2, 3, 0, ..., 1}, le="0.0005" shows
// 2, le="0.001" shows 5, and +Inf shows 6.
void AppendHistogram(std::string& out, std::string_view name, const Histogram& h) {
  const auto counts = h.Buckets();
  const std::string bucket = std::string(name) + "_bucket";
  uint64_t cumulative = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    cumulative += counts[i];
    std::string labels = "{le=\"";
    labels += i < kBucketBoundsNanos.size() ? kBoundLabels[i] : "+Inf";
    labels += "\"}";
    AppendSample(out, bucket, labels, cumulative);
  }
  // The sum is kept in nanoseconds and exposed in seconds: 1,500,000,000 ns writes as 1.5.
  AppendSample(out, std::string(name) + "_sum", "", static_cast<double>(h.SumNanos()) / 1e9);
  // _count reuses the running total rather than a second load, so it always equals this scrape's
  // +Inf bucket.
  AppendSample(out, std::string(name) + "_count", "", cumulative);
}

}  // namespace

void Histogram::Observe(Clock::duration d) noexcept {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  size_t i = 0;
  while (i < kBucketBoundsNanos.size() && ns > kBucketBoundsNanos[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is counted in the first bucket but adds nothing to the sum.
  sum_ns_.fetch_add(ns > 0 ? static_cast<uint64_t>(ns) : 0, std::memory_order_relaxed);
}

std::array<uint64_t, kBucketBoundsNanos.size() + 1> Histogram::Buckets() const noexcept {
  std::array<uint64_t, kBucketBoundsNanos.size() + 1> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

GaugeFunction::Feed::~Feed() {
  if (gauge_) gauge_->Set({});
}

GaugeFunction::Feed GaugeFunction::FeedFrom(Source source) {
  Set(std::move(source));
  return Feed(this);
}

void GaugeFunction::Set(Source source) {
  const MutexLock lock(mu_);
  source_ = std::move(source);
}

int64_t GaugeFunction::Value() const {
  const MutexLock lock(mu_);
  // The source runs under the lock, so clearing it from a Feed's destructor waits for a rendering
  // that is calling it.
  return source_ ? source_() : 0;
}

// One family: its header and its series, of one of the four kinds.
struct Registry::Family {
  std::string name;
  std::string type;
  std::string help;
  // A labelled counter family: the label, its values, one counter each.
  std::string label;
  std::vector<std::string> values;
  std::unique_ptr<Counter[]> counters;
  std::unique_ptr<Gauge> gauge;
  std::unique_ptr<GaugeFunction> gauge_function;
  std::unique_ptr<Histogram> histogram;

  // Only the member of the family's kind is set, by the Add method that made it; with none set,
  // just the header is written.
  void AppendTo(std::string& out) const {
    AppendFamilyHeader(out, name, type, help);
    if (counters) {
      for (size_t i = 0; i < values.size(); ++i)
        AppendSample(out, name, "{" + label + "=\"" + values[i] + "\"}", counters[i].Value());
    } else if (gauge) {
      AppendSample(out, name, "", gauge->Value());
    } else if (gauge_function) {
      AppendSample(out, name, "", gauge_function->Value());
    } else if (histogram) {
      AppendHistogram(out, name, *histogram);
    }
  }
};

Registry::Registry() = default;
Registry::~Registry() = default;

// Caller holds mu_. Each Family lives behind its own unique_ptr, so the reference returned, and
// the series inside, keep their address when families_ grows.
Registry::Family& Registry::Add(std::string_view name, std::string_view type,
                                std::string_view help) {
  auto family = std::make_unique<Family>();
  family->name = name;
  family->type = type;
  family->help = help;
  families_.push_back(std::move(family));
  return *families_.back();
}

std::span<Counter> Registry::AddCounters(std::string_view name, std::string_view help,
                                         std::string_view label,
                                         std::span<const std::string_view> values) {
  const MutexLock lock(mu_);
  Family& f = Add(name, "counter", help);
  f.label = label;
  f.values.assign(values.begin(), values.end());
  f.counters = std::make_unique<Counter[]>(values.size());
  return {f.counters.get(), values.size()};
}

Gauge& Registry::AddGauge(std::string_view name, std::string_view help) {
  const MutexLock lock(mu_);
  Family& f = Add(name, "gauge", help);
  f.gauge = std::make_unique<Gauge>();
  return *f.gauge;
}

GaugeFunction& Registry::AddGaugeFunction(std::string_view name, std::string_view help) {
  const MutexLock lock(mu_);
  Family& f = Add(name, "gauge", help);
  f.gauge_function = std::make_unique<GaugeFunction>();
  return *f.gauge_function;
}

Histogram& Registry::AddHistogram(std::string_view name, std::string_view help) {
  const MutexLock lock(mu_);
  Family& f = Add(name, "histogram", help);
  f.histogram = std::make_unique<Histogram>();
  return *f.histogram;
}

std::string Registry::Text() const {
  std::string out;
  out.reserve(8192);
  {
    const MutexLock lock(mu_);
    for (const std::unique_ptr<Family>& f : families_) f->AppendTo(out);
  }
  // The process figures read /proc, not families_, so they are gathered after the lock is
  // released.
  AppendProcessMetrics(out);
  return out;
}

Registry& Global() {
  static Registry* const kRegistry = new Registry();  // never destroyed: recorded into until exit
  return *kRegistry;
}

}  // namespace platform::metrics
