// Measurements and their Prometheus text exposition (0.0.4): counters,
// gauges and duration histograms, registered as families of a Registry by
// the code that records them.
//
// Recording (Counter::Add, Gauge::Add, Histogram::Observe) is a few relaxed
// atomic operations, with no lock and no allocation, from any thread, so
// recording never makes the recorder wait. A family is registered once, at
// set-up, and lives as long as its registry (the process's, Global(), until
// the process ends); the series it returns stay valid as long. Rendering
// (Registry::Text) takes the registry's lock against a concurrent
// registration, and reads the atomics without stopping the recorders: a
// scrape sees every observation that ended before it began, and each
// histogram's buckets, _count and _sum may be a few observations apart from
// each other while recorders are busy.
//
// Durations are observed in nanoseconds and exposed in seconds. Every
// series exists from its registration, at zero.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/mutex.h"

namespace platform::metrics {

using Clock = std::chrono::steady_clock;

// Upper bounds of the histogram buckets, in nanoseconds (+Inf follows
// them): 0.5 ms to 60 s.
inline constexpr std::array<int64_t, 17> kBucketBoundsNanos = {
    500'000,       1'000'000,      2'500'000,      5'000'000,      10'000'000,    25'000'000,
    50'000'000,    100'000'000,    250'000'000,    500'000'000,    1'000'000'000, 2'500'000'000,
    5'000'000'000, 10'000'000'000, 20'000'000'000, 30'000'000'000, 60'000'000'000};

class Counter {
 public:
  void Add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t d) noexcept { value_.fetch_add(d, std::memory_order_relaxed); }
  int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// A histogram of durations with the bounds above.
class Histogram {
 public:
  void Observe(Clock::duration d) noexcept;
  // Per-bucket counts, not cumulative; the last is above every bound.
  std::array<uint64_t, kBucketBoundsNanos.size() + 1> Buckets() const noexcept;
  // Sum of the observations in nanoseconds (negative ones count as 0).
  uint64_t SumNanos() const noexcept { return sum_ns_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBucketBoundsNanos.size() + 1> counts_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// A gauge whose value a function gives at each rendering (0 while it has
// none). Its source is set and cleared under its own lock, against a
// rendering in progress.
class GaugeFunction {
 public:
  using Source = std::function<int64_t()>;

  // Feeds the gauge from a source while it lives: clears the source when it
  // ends. Move-only; the gauge must outlive it.
  class Feed {
   public:
    Feed(Feed&& other) noexcept : gauge_(std::exchange(other.gauge_, nullptr)) {}
    Feed& operator=(Feed&&) = delete;
    Feed(const Feed&) = delete;
    ~Feed();

   private:
    friend class GaugeFunction;
    explicit Feed(GaugeFunction* gauge) : gauge_(gauge) {}
    GaugeFunction* gauge_;
  };

  // `source` replaces any earlier one; at most one Feed is meant to live.
  [[nodiscard]] Feed FeedFrom(Source source) EXCLUDES(mu_);
  int64_t Value() const EXCLUDES(mu_);

 private:
  void Set(Source source) EXCLUDES(mu_);

  mutable Mutex mu_;
  Source source_ GUARDED_BY(mu_);
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // A counter family with one series per value of `label`, in that order;
  // the span's counters are those series.
  std::span<Counter> AddCounters(std::string_view name, std::string_view help,
                                 std::string_view label, std::span<const std::string_view> values)
      EXCLUDES(mu_);
  Gauge& AddGauge(std::string_view name, std::string_view help) EXCLUDES(mu_);
  GaugeFunction& AddGaugeFunction(std::string_view name, std::string_view help) EXCLUDES(mu_);
  Histogram& AddHistogram(std::string_view name, std::string_view help) EXCLUDES(mu_);

  // The whole exposition: every family in the order of registration, then
  // the process's own figures (process_cpu_seconds_total, ...).
  std::string Text() const EXCLUDES(mu_);

 private:
  struct Family;
  Family& Add(std::string_view name, std::string_view type, std::string_view help) REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Family>> families_ GUARDED_BY(mu_);
};

// The registry of the process, which the endpoint serves.
Registry& Global();

// The media type of the exposition.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
