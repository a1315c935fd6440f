#include "platform/base/heap_return.h"

#include <malloc.h>

namespace platform {

HeapWatch::HeapWatch(size_t threshold, std::function<void()> trim,
                     std::function<Clock::time_point()> now)
    : threshold_(threshold),
      trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

void HeapWatch::WriteEnded(size_t waiting) {
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (waiting > peak && !peak_.compare_exchange_weak(peak, waiting, std::memory_order_relaxed)) {
  }
  if (waiting > 0) return;
  // The first call to see an emptied long queue resets the peak and trims.
  if (peak >= threshold_) {
    if (!peak_.compare_exchange_strong(peak, 0, std::memory_order_relaxed)) return;
    const int64_t t = NowTicks();
    next_trim_.store(t + kFollowUpEvery.count(), std::memory_order_relaxed);
    follow_until_.store(t + kFollowUp.count(), std::memory_order_relaxed);
    trim_();
    return;
  }
  int64_t until = follow_until_.load(std::memory_order_relaxed);
  if (until == 0) return;
  const int64_t t = NowTicks();
  if (t >= until) {
    follow_until_.compare_exchange_strong(until, 0, std::memory_order_relaxed);
    return;
  }
  int64_t next = next_trim_.load(std::memory_order_relaxed);
  if (t < next) return;
  // One of the calls that find a follow-up due does it.
  if (next_trim_.compare_exchange_strong(next, t + kFollowUpEvery.count(),
                                         std::memory_order_relaxed))
    trim_();
}

HeapWatch& ProcessHeapWatch() {
  static HeapWatch* const kWatch = new HeapWatch(256);  // never destroyed: used until exit
  return *kWatch;
}

}  // namespace platform
