// The load's measurements, and their Prometheus text exposition (0.0.4).
//
// One process-wide Registry (Global()) is fed by the recording calls below
// from any thread: each is a few relaxed atomic operations on counters and
// fixed bucket arrays, with no lock and no allocation, so recording never
// makes a write wait. Rendering (Registry::Text) reads the atomics without
// stopping the writers: a scrape sees every observation that ended before it
// began, and each histogram's buckets, _count and _sum may be a few
// observations apart from each other while writes are ending.
//
// Durations are observed in nanoseconds and exposed in seconds. Every
// labelled series exists from the start at zero.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "platform/base/error.h"

namespace platform::metrics {

using Clock = std::chrono::steady_clock;

// Upper bounds of the histogram buckets, in seconds (+Inf follows them).
inline constexpr std::array<double, 17> kBucketBounds = {
    0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60};

// A histogram of durations with the bounds above. Observe is lock-free.
class Histogram {
 public:
  void Observe(Clock::duration d) noexcept;
  // Per-bucket counts, not cumulative; the last is above every bound.
  std::array<uint64_t, kBucketBounds.size() + 1> Buckets() const noexcept;
  // Sum of the observations in nanoseconds (negative ones count as 0).
  uint64_t SumNanos() const noexcept { return sum_ns_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<uint64_t>, kBucketBounds.size() + 1> counts_{};
  std::atomic<uint64_t> sum_ns_{0};
};

// Failure kinds as exposed: the label values of dbstress_write_failures_total.
inline constexpr std::array<const char*, 5> kFailureKinds = {"server_selection", "network",
                                                             "command", "write", "refused"};
// The index in kFailureKinds that counts a failure of `kind`. A failure
// that nobody classified did not come from the client's call to a server,
// so it counts as refused before sending.
size_t FailureIndex(ErrorKind kind) noexcept;

class Registry {
 public:
  // ---- Recording (any thread, lock-free) ----
  void SetWorkersTarget(uint64_t n) noexcept {
    workers_target_.store(n, std::memory_order_relaxed);
  }
  void WorkerStarted() noexcept { workers_started_.fetch_add(1, std::memory_order_relaxed); }
  // A sleep that should have lasted `planned` lasted `actual`.
  void SleepEnded(Clock::duration planned, Clock::duration actual) noexcept;
  void SlotWaitBegan() noexcept { waiting_.fetch_add(1, std::memory_order_relaxed); }
  // `observe`: the wait was for a bounded pool and goes into the histogram.
  void SlotWaitEnded(Clock::duration waited, bool observe) noexcept;
  void WriteCallBegan() noexcept { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  // `took`: the whole write (its wait for a slot included); `call`: the
  // client call alone.
  void WriteCallEnded(Clock::duration took, Clock::duration call, const Error& err) noexcept;
  // A call left without a result: it only stops counting as in flight.
  void WriteCallAbandoned() noexcept { in_flight_.fetch_sub(1, std::memory_order_relaxed); }

  // ---- Sources read when rendering ----
  // The number of the task runtime's pool threads, asked at each rendering;
  // empty: none (the gauge shows 0). Guarded against a concurrent rendering.
  void SetPoolThreadsSource(std::function<size_t()> source);

  // ---- Reading ----
  // The whole exposition: every dbstress_ family, then the process ones.
  std::string Text();
  uint64_t Writes(bool succeeded) const noexcept;
  uint64_t Failures(ErrorKind kind) const noexcept { return failures_[FailureIndex(kind)].load(); }
  int64_t Waiting() const noexcept { return waiting_.load(); }
  int64_t InFlight() const noexcept { return in_flight_.load(); }
  const Histogram& WriteDuration() const noexcept { return write_duration_; }
  const Histogram& WriteCallDuration() const noexcept { return write_call_duration_; }
  const Histogram& ConnectionWait() const noexcept { return connection_wait_; }
  const Histogram& SleepLateness() const noexcept { return sleep_lateness_; }

 private:
  std::atomic<uint64_t> workers_target_{0};
  std::atomic<uint64_t> workers_started_{0};
  std::atomic<uint64_t> succeeded_{0};
  std::atomic<uint64_t> failed_{0};
  std::array<std::atomic<uint64_t>, kFailureKinds.size()> failures_{};
  std::atomic<int64_t> waiting_{0};
  std::atomic<int64_t> in_flight_{0};
  Histogram write_duration_;
  Histogram write_call_duration_;
  Histogram connection_wait_;
  Histogram sleep_lateness_;

  std::mutex source_mu_;  // rendering and SetPoolThreadsSource only
  std::function<size_t()> pool_threads_;
};

// The registry of the process, which the endpoint serves.
Registry& Global();

// ---- One-line recording calls for the load's code paths ----

// The launcher: the number of workers the run will reach, and each start.
inline void WorkersTarget(uint64_t n) { Global().SetWorkersTarget(n); }
inline void WorkerStarted() { Global().WorkerStarted(); }

// The worker, after its sleep: `start` read just before it, `planned` its
// length.
inline void SleepEnded(Clock::time_point start, Clock::duration planned) {
  Global().SleepEnded(planned, Clock::now() - start);
}

// A write waiting for a connection slot: counts as waiting from its making
// until End (or its end); `bounded` (a positive max_pool_size) puts the
// wait into the connection wait histogram. Move-only.
class SlotWait {
 public:
  explicit SlotWait(bool bounded) noexcept;
  SlotWait(SlotWait&& other) noexcept;
  SlotWait& operator=(SlotWait&&) = delete;
  ~SlotWait() { End(); }
  void End() noexcept;

 private:
  Clock::time_point start_;
  bool bounded_;
  bool open_;
};

// A write inside the client call: in flight from its making until End,
// which records the write's duration (from its start), the call's (from the
// making), the outcome and a failure's kind. Make it right before the client
// call and end it right after. Ended without a result (destroyed), it only
// leaves the in-flight gauge. Move-only.
class WriteCall {
 public:
  WriteCall() noexcept;
  // A call of a write that began at `start` (a wait before the call is
  // part of the write's duration, not of the call's).
  explicit WriteCall(Clock::time_point start) noexcept;
  WriteCall(WriteCall&& other) noexcept;
  WriteCall& operator=(WriteCall&&) = delete;
  ~WriteCall();
  void End(const Error& result) noexcept;

 private:
  Clock::time_point start_;
  Clock::time_point call_start_;
  bool open_;
};

// Keeps the pool threads gauge fed from `source` while it lives (the task
// runtime's stats). Move-only; at most one lives at a time.
class PoolThreadsSource {
 public:
  explicit PoolThreadsSource(std::function<size_t()> source);
  PoolThreadsSource(PoolThreadsSource&& other) noexcept
      : live_(std::exchange(other.live_, false)) {}
  PoolThreadsSource& operator=(PoolThreadsSource&&) = delete;
  ~PoolThreadsSource();

 private:
  bool live_;
};

}  // namespace platform::metrics
