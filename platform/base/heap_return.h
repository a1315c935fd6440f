// Giving free heap back to the system once a queue of writes has drained.
//
// Writes that wait for a connection slot each hold their update document
// (about 25 KB) on the heap. When a long queue drains, glibc keeps most of
// that memory as free heap in its arenas, so the process stays at its peak
// for the rest of the run. HeapWatch follows the queue's length as writes
// end: once a queue of at least `threshold` waiting writes is empty again,
// it gives the free heap back (malloc_trim) on the calling thread. Memory
// goes on being freed after that (the pool threads that carried the queue
// end once idle, a burst of the drained writes comes and goes), so for two
// minutes after the drain it trims again, at most every 15 s, when a write
// ends with no queue. Short queues, which a healthy run has, cost nothing
// but a few relaxed atomic loads a write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace platform {

class HeapWatch {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFollowUp = std::chrono::minutes(2);
  static constexpr Clock::duration kFollowUpEvery = std::chrono::seconds(15);

  // `trim` gives the free heap back (tests count its calls); the default
  // is malloc_trim(0). `now` reads the clock (tests step their own); the
  // default is Clock::now.
  explicit HeapWatch(size_t threshold, std::function<void()> trim = {},
                     std::function<Clock::time_point()> now = {});

  // A write ended with `waiting` writes queued behind it. Thread-safe; the
  // call that finds the long queue gone, or a follow-up due, does the trim.
  void WriteEnded(size_t waiting);

  size_t Threshold() const { return threshold_; }

 private:
  int64_t NowTicks() const { return now_().time_since_epoch().count(); }

  const size_t threshold_;
  const std::function<void()> trim_;
  const std::function<Clock::time_point()> now_;
  std::atomic<size_t> peak_{0};  // the longest queue since the last drain's trim
  // In clock ticks: the end of the follow-up after the last drain (0: none)
  // and the earliest time of its next trim.
  std::atomic<int64_t> follow_until_{0};
  std::atomic<int64_t> next_trim_{0};
};

// The process's: trims after a queue of 256 waiting writes (about 6 MB of
// update documents) has drained.
HeapWatch& ProcessHeapWatch();

}  // namespace platform
