#include "platform/runtime/tasks.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/runtime/async.h"
#include "platform/runtime/fair_gate.h"
#include "tests/unit/support/thread_count.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::Runtime;
using platform::RuntimeOptions;
using platform::SteadyClock;
using platform::Task;

// Counts arrivals; waits, with a time limit, for a number of them.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    cv_.notify_all();
  }
  bool WaitFor(int n, SteadyClock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return count_ >= n; });
  }
  int Value() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

using testing_support::ProcessThreads;

// Polls `pred` until it holds or `limit` has passed.
template <class P>
bool Eventually(P pred, SteadyClock::duration limit = 10s) {
  const auto until = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// ---- Sleep ---------------------------------------------------------------

struct SleepRecord {
  SteadyClock::duration asked;
  SteadyClock::duration slept;
};

Task SleepSeveralTimes(SteadyClock::duration d, int times, std::mutex* mu,
                       std::vector<SleepRecord>* out, Counter* done) {
  for (int i = 0; i < times; ++i) {
    const auto t0 = SteadyClock::now();
    co_await platform::Sleep(d);
    const auto slept = SteadyClock::now() - t0;
    std::lock_guard lock(*mu);
    out->push_back({d, slept});
  }
  done->Add();
}

TEST(TaskSleep, NeverEndsEarly) {
  // Many tasks with mixed, overlapping deadlines: the scheduler wakes often
  // for the short ones while the long ones wait, and each task is resumed
  // only once its own deadline has passed.
  const SteadyClock::duration durations[] = {0ms, 1ms, 2500us, 7ms, 20ms, 45ms, 80ms};
  constexpr int kPerDuration = 15;
  constexpr int kTimes = 3;
  std::mutex mu;
  std::vector<SleepRecord> records;
  Counter done;
  int tasks = 0;
  {
    Runtime rt;
    for (int k = 0; k < kPerDuration; ++k)
      for (SteadyClock::duration d : durations) {
        rt.Spawn(SleepSeveralTimes(d, kTimes, &mu, &records, &done));
        ++tasks;
      }
    ASSERT_TRUE(done.WaitFor(tasks));
  }
  ASSERT_EQ(records.size(), size_t(tasks * kTimes));
  for (const SleepRecord& r : records) {
    EXPECT_GE(r.slept, r.asked) << "asked " << r.asked.count() << " ns";
    EXPECT_LT(r.slept, r.asked + 2s) << "a sleeper was not woken";
  }
}

Task SleepAndStamp(SteadyClock::duration d, SteadyClock::time_point* end, Counter* done) {
  co_await platform::Sleep(d);
  *end = SteadyClock::now();
  done->Add();
}

TEST(TaskSleep, LaterShortSleepIsNotHeldBehindEarlierLongOne) {
  Runtime rt;
  Counter done;
  SteadyClock::time_point long_end{}, short_end{};
  const auto long_start = SteadyClock::now();
  rt.Spawn(SleepAndStamp(400ms, &long_end, &done));
  // Let the scheduler settle into waiting for the long deadline.
  std::this_thread::sleep_for(20ms);
  const auto short_start = SteadyClock::now();
  rt.Spawn(SleepAndStamp(5ms, &short_end, &done));
  ASSERT_TRUE(done.WaitFor(2));
  EXPECT_GE(long_end - long_start, 400ms);
  EXPECT_GE(short_end - short_start, 5ms);
  EXPECT_LT(short_end, long_end);
  EXPECT_LT(short_end - short_start, 250ms)
      << "the new earliest deadline did not wake the scheduler";
}

struct Tracker {
  std::atomic<int>* destroyed;
  ~Tracker() { ++*destroyed; }
};

Task SleepLong(std::atomic<int>* destroyed, Counter* started) {
  Tracker t{destroyed};
  started->Add();
  co_await platform::Sleep(24h);
  ADD_FAILURE() << "woken long before its deadline";
}

TEST(TaskSleep, SleepersHoldNoThreadsAndShutdownDestroysThem) {
  constexpr int kTasks = 5000;
  const size_t before = ProcessThreads();
  std::atomic<int> destroyed{0};
  Counter started;
  Runtime rt;
  for (int i = 0; i < kTasks; ++i) rt.Spawn(SleepLong(&destroyed, &started));
  ASSERT_EQ(started.Value(), kTasks);
  const Runtime::Stats s = rt.CurrentStats();
  EXPECT_EQ(s.tasks, size_t{kTasks});
  EXPECT_EQ(s.sleeping, size_t{kTasks});
  EXPECT_EQ(s.threads, 0u);
  EXPECT_LE(ProcessThreads(), before + 1) << "only the scheduler thread";
  EXPECT_EQ(destroyed.load(), 0);

  rt.Shutdown();
  EXPECT_EQ(destroyed.load(), kTasks);
  EXPECT_EQ(rt.CurrentStats().tasks, 0u);
  EXPECT_EQ(rt.CurrentStats().sleeping, 0u);
  EXPECT_LE(ProcessThreads(), before);
}

// ---- Blocking calls ------------------------------------------------------

// Every call waits until all `n` calls are in progress at once.
struct Meeting {
  int n;
  Counter in_call, done;
  std::atomic<int> met{0};
  std::vector<int> results;
  std::mutex mu;
  SteadyClock::time_point last_done{};
};

Task MeetTheOthers(int i, Meeting* m) {
  const int r = co_await platform::RunBlocking([=] {
    m->in_call.Add();
    if (m->in_call.WaitFor(m->n)) ++m->met;
    return i * 3;
  });
  m->results[static_cast<size_t>(i)] = r;
  {
    std::lock_guard lock(m->mu);
    m->last_done = SteadyClock::now();
  }
  m->done.Add();
}

TEST(TaskPool, DueCallsNeverWaitForEachOtherAndIdleThreadsEnd) {
  constexpr int kCalls = 24;
  constexpr auto kLifetime = 150ms;
  const size_t before = ProcessThreads();
  RuntimeOptions opts;
  opts.idle_thread_lifetime = kLifetime;
  Runtime rt(opts);
  Meeting m;
  m.n = kCalls;
  m.results.assign(kCalls, -1);
  for (int i = 0; i < kCalls; ++i) rt.Spawn(MeetTheOthers(i, &m));
  ASSERT_TRUE(m.done.WaitFor(kCalls));
  EXPECT_EQ(m.met.load(), kCalls) << "some calls waited for others to finish";
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(m.results[static_cast<size_t>(i)], i * 3);

  // Unused threads end once idle for their lifetime, not before. The last
  // one became idle after the last task finished.
  EXPECT_TRUE(Eventually([&] { return rt.CurrentStats().threads == 0; }));
  const auto all_ended = SteadyClock::now();
  {
    std::lock_guard lock(m.mu);
    EXPECT_GE(all_ended - m.last_done, kLifetime);
  }
  EXPECT_TRUE(Eventually([&] { return ProcessThreads() <= before + 1; }));
}

Task CallThenSleep(int cycles, SteadyClock::duration call_time, std::atomic<int>* calls,
                   Counter* done) {
  for (int i = 0; i < cycles; ++i) {
    co_await platform::RunBlocking([=] {
      std::this_thread::sleep_for(call_time);
      ++*calls;
    });
    co_await platform::Sleep(1ms);
  }
  done->Add();
}

TEST(TaskPool, ThreadsAreReusedInSteadyState) {
  // Calls that never overlap need no more than a thread or two.
  Runtime rt;
  Counter done;
  std::atomic<int> calls{0};
  rt.Spawn(CallThenSleep(40, 0ms, &calls, &done));
  ASSERT_TRUE(done.WaitFor(1));
  EXPECT_EQ(calls.load(), 40);
  EXPECT_LE(rt.CurrentStats().threads, 2u);
}

Task CallOnce(SteadyClock::duration call_time, std::atomic<int>* calls, Counter* done) {
  co_await platform::RunBlocking([=] {
    std::this_thread::sleep_for(call_time);
    ++*calls;
  });
  done->Add();
}

// Calls that end together, as the writes in a blackhole do when their
// socket timeouts run out: each waits for the next wave.
class Waves {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    const uint64_t mine = wave_;
    cv_.wait(lock, [&] { return wave_ != mine; });
  }
  void Next() {
    std::lock_guard lock(mu_);
    ++wave_;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t wave_ = 0;
};

// A write as the load makes it: it queues for one of P permits without a
// thread, then makes its call on a pool thread and gives the permit back at
// the call's end, where the next waiter is admitted on that same thread.
Task QueueThenCall(platform::FairGate* gate, Waves* waves, int cycles, std::atomic<int>* calls,
                   Counter* done) {
  for (int i = 0; i < cycles; ++i) {
    platform::FairGate::Permit permit = co_await platform::Deliver<platform::FairGate::Permit>(
        [gate](auto granted) { gate->AcquireAsync(std::move(granted)); });
    co_await platform::RunBlocking([&] {
      waves->Wait();
      ++*calls;
      permit = platform::FairGate::Permit();  // the hand-over, inside the call
      // The rest of the call's return (its connection back to the pool, its
      // result): the next waiter's call is submitted meanwhile.
      std::this_thread::sleep_for(1ms);
    });
  }
  done->Add();
}

// The bound the pool is given: its own limit when set, else the blocking
// calls' plus the few for the work around them, else none (also when that
// sum does not fit).
TEST(TaskPool, ThreadLimitComesFromTheThreadsOrTheBlockingCalls) {
  constexpr size_t kMost = std::numeric_limits<size_t>::max();
  struct Case {
    size_t max_threads, max_blocking_calls, limit;
  } cases[] = {
      {0, 0, 0},
      {12, 0, 12},
      {0, 8, 8 + platform::kThreadsBeyondBlockingCalls},
      {3, 8, 3},
      {0, kMost - platform::kThreadsBeyondBlockingCalls, kMost},
      {0, kMost - platform::kThreadsBeyondBlockingCalls + 1, 0},
  };
  for (const Case& c : cases) {
    RuntimeOptions opts;
    opts.max_threads = c.max_threads;
    opts.max_blocking_calls = c.max_blocking_calls;
    EXPECT_EQ(platform::PoolThreadLimit(opts), c.limit)
        << c.max_threads << " threads, " << c.max_blocking_calls << " calls";
  }
}

// A queue of writes that drains P at a time, all P ending together: with a
// bound of P plus a few the pool never has more threads than that, and no
// write is lost or left waiting. (Without the bound each wave's P hand-overs
// find no idle thread, since the P ending calls still run, and start P more.)
TEST(TaskPool, MaxThreadsHoldsWhileAQueueDrains) {
  constexpr int kSlots = 8, kWriters = 100, kCycles = 2;
  constexpr size_t kBound = kSlots + 4;
  RuntimeOptions opts;
  opts.max_threads = kBound;
  Runtime rt(opts);
  platform::FairGate gate(kSlots);
  Waves waves;
  Counter done;
  std::atomic<int> calls{0};
  std::atomic<bool> running{true};
  std::atomic<size_t> peak{0};
  std::thread driver([&] {
    while (running) {
      std::this_thread::sleep_for(3ms);
      peak = std::max(peak.load(), rt.CurrentStats().threads);
      waves.Next();
    }
  });
  for (int i = 0; i < kWriters; ++i) rt.Spawn(QueueThenCall(&gate, &waves, kCycles, &calls, &done));
  const bool finished = done.WaitFor(kWriters, 60s);
  running = false;
  driver.join();
  ASSERT_TRUE(finished) << calls.load() << " calls made";
  EXPECT_EQ(calls.load(), kWriters * kCycles);
  EXPECT_LE(peak.load(), kBound);
  EXPECT_GE(peak.load(), size_t{kSlots}) << "the calls did not overlap: the test shows nothing";
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(TaskPool, ThreadStartFailureLosesNoCallAndIsLoggedOnce) {
  struct Case {
    const char* name;
    int succeed_first;  // starts that succeed before the failures
    int then_fail;      // failed attempts before starts succeed again (-1: for ever)
    int calls;
  };
  const Case cases[] = {
      {"two threads, then the limit", 2, -1, 12},
      {"one thread, then the limit", 1, -1, 6},
      {"no thread at first, the limit lifts later", 0, 8, 5},
      {"limit after one, lifts later", 1, 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> attempts{0}, started{0}, calls{0};
    RuntimeOptions opts;
    opts.thread_retry_interval = 5ms;
    opts.start_thread = [&](std::function<void()> body) -> platform::Result<std::thread> {
      const int a = attempts++;
      const bool fail =
          a >= c.succeed_first && (c.then_fail < 0 || a < c.succeed_first + c.then_fail);
      if (fail) return Error("Resource temporarily unavailable");
      ++started;
      return platform::StartSystemThread(std::move(body));
    };
    Counter done;
    testing::internal::CaptureStderr();
    {
      Runtime rt(opts);
      for (int i = 0; i < c.calls; ++i) rt.Spawn(CallOnce(3ms, &calls, &done));
      EXPECT_TRUE(done.WaitFor(c.calls));
      EXPECT_GT(rt.CurrentStats().thread_start_failures, 0u);
      if (c.then_fail < 0) {
        EXPECT_EQ(rt.CurrentStats().threads, size_t(c.succeed_first));
      }
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls.load(), c.calls);
    if (c.then_fail < 0) {
      EXPECT_EQ(started.load(), c.succeed_first);
    }
    EXPECT_THAT(err, testing::MatchesRegex(
                         "[0-9/]+ [0-9:]+ \\[Tasks\\] cannot start a pool thread: Resource "
                         "temporarily unavailable - blocking calls wait for the next free "
                         "thread\n"));
  }
}

Task CallThenMark(Counter* in_call, std::atomic<bool>* release, std::atomic<bool>* after) {
  co_await platform::RunBlocking([=] {
    in_call->Add();
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  *after = true;
  co_await platform::Sleep(24h);
}

TEST(TaskRuntime, ShutdownWaitsForCallsInProgress) {
  Runtime rt;
  Counter in_call;
  std::atomic<bool> release{false}, after{false};
  rt.Spawn(CallThenMark(&in_call, &release, &after));
  ASSERT_TRUE(in_call.WaitFor(1));
  std::jthread releaser([&] {
    std::this_thread::sleep_for(30ms);
    release = true;
  });
  rt.Shutdown();
  EXPECT_TRUE(release.load());
  EXPECT_TRUE(after.load()) << "the task did not get to its next suspension";
  EXPECT_EQ(rt.CurrentStats().tasks, 0u);
  EXPECT_EQ(rt.CurrentStats().threads, 0u);
}

// ---- Thread sleep --------------------------------------------------------

TEST(ThreadSleep, NeverEndsEarly) {
  const SteadyClock::duration durations[] = {0ms, 1ms, 3ms, 12ms, 30ms};
  std::stop_source never_stopped;
  for (SteadyClock::duration d : durations)
    for (bool stoppable : {false, true}) {
      const auto t0 = SteadyClock::now();
      const bool full = stoppable ? platform::SleepThread(d, never_stopped.get_token())
                                  : platform::SleepThread(d);
      const auto slept = SteadyClock::now() - t0;
      EXPECT_TRUE(full);
      EXPECT_GE(slept, d);
      EXPECT_LT(slept, d + 1s);
    }
}

TEST(ThreadSleep, StopEndsItEarly) {
  std::atomic<bool> full{true};
  std::atomic<int64_t> slept_ms{0};
  std::jthread sleeper([&](const std::stop_token& st) {
    const auto t0 = SteadyClock::now();
    full = platform::SleepThread(1h, st);
    slept_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0).count();
  });
  std::this_thread::sleep_for(20ms);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_FALSE(full.load());
  EXPECT_LT(slept_ms.load(), 5000);
}

}  // namespace
