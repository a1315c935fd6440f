// Giving the heap back after a long queue of writes has drained: once per
// such queue, never for a short one, and from many threads at once only
// once; then again, now and then, for the two minutes after the drain.
#include "platform/base/heap_return.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

// A write ending `at` seconds into the run with `waiting` writes queued.
struct Ended {
  int at;
  size_t waiting;
};

struct TimedCase {
  const char* name;
  std::vector<Ended> ends;
  std::vector<int> trims_at;  // the seconds at which it trimmed
};

// Writes ending every `step` seconds from `from` to `to` with no queue.
std::vector<Ended> Quiet(int from, int to, int step) {
  std::vector<Ended> out;
  for (int t = from; t <= to; t += step) out.push_back({t, 0});
  return out;
}

std::vector<Ended> Join(std::vector<Ended> a, const std::vector<Ended>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(HeapWatch, TrimsAgainNowAndThenForTwoMinutesAfterADrain) {
  const TimedCase cases[] = {
      {"no queue: never", Quiet(0, 300, 1), {}},
      {"a short queue: never", Join({{0, 50}}, Quiet(1, 300, 1)), {}},
      {"after a drain, every 15 s while writes end, for two minutes",
       Join({{0, 300}}, Quiet(1, 300, 5)),
       {1, 16, 31, 46, 61, 76, 91, 106}},
      {"a follow-up waits for a write that ends with no queue",
       {{0, 300}, {1, 0}, {20, 4}, {25, 3}, {40, 0}, {41, 0}},
       {1, 40}},
      {"no writes for the whole follow-up: nothing more",
       {{0, 300}, {1, 0}, {200, 0}, {230, 0}},
       {1}},
      {"a second long queue starts its own two minutes",
       Join(Join({{0, 300}}, Quiet(1, 100, 50)), Join({{110, 400}}, Quiet(111, 260, 30))),
       {1, 51, 111, 141, 171, 201}},
  };
  for (const TimedCase& c : cases) {
    SCOPED_TRACE(c.name);
    int now_seconds = 0;
    std::vector<int> trims_at;
    HeapWatch watch(
        100, [&] { trims_at.push_back(now_seconds); },
        [&] { return HeapWatch::Clock::time_point(std::chrono::seconds(now_seconds)); });
    for (const Ended& e : c.ends) {
      now_seconds = e.at;
      watch.WriteEnded(e.waiting);
    }
    EXPECT_EQ(trims_at, c.trims_at);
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
