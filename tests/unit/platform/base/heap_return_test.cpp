// Giving the heap back after a long queue of writes has drained: once per
// such queue, never for a short one, and from many threads at once only
// once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/base/heap_return.h"

namespace {

using platform::HeapWatch;

struct Case {
  const char* name;
  std::vector<size_t> waiting;  // the queue's length as each write ended
  int trims;
};

TEST(HeapWatch, TrimsOnceEachLongQueueHasDrained) {
  const Case cases[] = {
      {"no queue", {0, 0, 0, 0}, 0},
      {"a short queue drains", {3, 9, 2, 0, 0}, 0},
      {"a long queue drains", {50, 120, 40, 1, 0}, 1},
      {"it drains, then stays empty", {100, 0, 0, 0}, 1},
      {"reaching the threshold exactly", {100, 0}, 1},
      {"a long queue not yet empty", {100, 300, 5, 1}, 0},
      {"two long queues", {150, 0, 0, 120, 0}, 2},
      {"a long queue, then a short one", {150, 0, 20, 0}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int trims = 0;
    HeapWatch watch(100, [&] { ++trims; });
    for (size_t w : c.waiting) watch.WriteEnded(w);
    EXPECT_EQ(trims, c.trims);
  }
}

TEST(HeapWatch, ManyThreadsSeeingTheEmptyQueueTrimOnce) {
  std::atomic<int> trims{0};
  HeapWatch watch(10, [&] { ++trims; });
  watch.WriteEnded(500);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) watch.WriteEnded(0);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(trims.load(), 1);
}

}  // namespace
