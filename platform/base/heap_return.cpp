#include "platform/base/heap_return.h"

#include <malloc.h>

namespace platform {

HeapWatch::HeapWatch(size_t threshold, std::function<void()> trim)
    : threshold_(threshold), trim_(trim ? std::move(trim) : [] { ::malloc_trim(0); }) {}

void HeapWatch::WriteEnded(size_t waiting) {
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (waiting > peak && !peak_.compare_exchange_weak(peak, waiting, std::memory_order_relaxed)) {
  }
  if (waiting > 0 || peak < threshold_) return;
  // The first call to see the emptied queue resets the peak and trims.
  if (peak_.compare_exchange_strong(peak, 0, std::memory_order_relaxed)) trim_();
}

HeapWatch& ProcessHeapWatch() {
  static HeapWatch* const watch = new HeapWatch(256);  // never destroyed: used until exit
  return *watch;
}

}  // namespace platform
