// Giving free heap back to the system once a queue of writes has drained.
//
// Writes that wait for a connection slot each hold their update document
// (about 25 KB) on the heap. When a long queue drains, glibc keeps most of
// that memory as free heap in its arenas, so the process stays at its peak
// for the rest of the run. HeapWatch follows the queue's length as writes
// end: once a queue of at least `threshold` waiting writes is empty again,
// it gives the free heap back (malloc_trim) on the calling thread, once per
// such queue. Short queues, which a healthy run has, cost nothing but two
// atomic operations a write.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

namespace platform {

class HeapWatch {
 public:
  // `trim` gives the free heap back (tests count its calls); the default
  // is malloc_trim(0).
  explicit HeapWatch(size_t threshold, std::function<void()> trim = {});

  // A write ended with `waiting` writes queued behind it. Thread-safe; the
  // call that finds the long queue gone does the trim.
  void WriteEnded(size_t waiting);

  size_t threshold() const { return threshold_; }

 private:
  const size_t threshold_;
  const std::function<void()> trim_;
  std::atomic<size_t> peak_{0};  // the longest queue since the last trim
};

// The process's: trims after a queue of 256 waiting writes (about 6 MB of
// update documents) has drained.
HeapWatch& ProcessHeapWatch();

}  // namespace platform
