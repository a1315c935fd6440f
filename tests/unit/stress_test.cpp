/*
 * Tests the stress launcher and its workers by running RunStress with a fake blocking write and an
 * on_start hook, both backed by a Recorder. The Recorder notes each call's worker, payload and
 * timing, and each worker start. StressRun runs RunStress on a jthread, and its stop request and
 * join end the run before the tests inspect what the Recorder saw. Each recorded call and start
 * notifies a condition variable, so tests wait for progress instead of sleeping for fixed times.
 * The checks cover start order and spacing, the sleep after each write, failure output, per-worker
 * payload buffers, a blocked write, a pool that may start only one thread, and what idle workers
 * cost.
 */
#include "stress.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/support/thread_count.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;
using platform::SteadyClock;

// One recorded write. data keeps only the buffer's address, for comparing buffers, and all_a is
// computed while the span is valid. start and end bracket the behaviour hook, and failed is its
// result.
struct Call {
  uint64_t uid;
  std::string collection;
  int64_t instance;
  const uint8_t* data;
  size_t size;
  bool all_a;
  SteadyClock::time_point start, end;
  bool failed;
};

// A fake record write that records every call. `behave(uid, nth)` runs
// inside the call (nth counts the worker's calls from 0) and says whether
// the call fails.
class Recorder {
 public:
  using Behaviour = std::function<bool(uint64_t uid, int nth)>;

  explicit Recorder(Behaviour behave = {}) : behave_(std::move(behave)) {}

  BlockingWrite Write() {
    return [this](std::string_view collection, int64_t instance, std::span<const uint8_t> data) {
      Call c{};
      c.start = SteadyClock::now();
      // The worker is identified by the instance it writes; the payload test checks that instance
      // equals the worker's uid.
      c.uid = static_cast<uint64_t>(instance);
      c.collection = std::string(collection);
      c.instance = instance;
      c.data = data.data();
      c.size = data.size();
      c.all_a = std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 'a'; });
      int nth;
      {
        std::lock_guard lock(mu_);
        // nth is taken under the lock before behave_ runs, so a worker's second call sees 1 even
        // while its first is still inside behave_. A new uid starts at 0 because the map
        // default-inserts it.
        nth = per_worker_[c.uid]++;
      }
      // behave_ runs outside the lock so a sleeping or blocking behaviour stalls neither other
      // workers' calls nor the test's waits. An empty behaviour means the call never fails.
      c.failed = behave_ && behave_(c.uid, nth);
      c.end = SteadyClock::now();
      // A call is stored only once it has ended, so calls_ is in order of completion and waiters
      // see only finished calls.
      std::lock_guard lock(mu_);
      calls_.push_back(c);
      cv_.notify_all();
      return c.failed ? Error("connection refused") : Error();
    };
  }

  void OnStart(uint64_t uid) {
    std::lock_guard lock(mu_);
    starts_.emplace_back(uid, SteadyClock::now());
    cv_.notify_all();
  }

  // Waits until workers 0..workers-1 have each made at least `n` calls.
  bool WaitForCalls(uint64_t workers, int n, SteadyClock::duration limit = 10s) {
    // The predicate rescans every call for each worker on each wakeup. It returns false if the
    // limit passes first.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      for (uint64_t u = 0; u < workers; ++u) {
        int done = 0;
        for (const Call& c : calls_) done += c.uid == u;
        if (done < n) return false;
      }
      return true;
    });
  }
  bool WaitForStarts(size_t n, SteadyClock::duration limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return starts_.size() >= n; });
  }

  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> CallsOf(uint64_t uid) {
    std::vector<Call> out;
    for (const Call& c : Calls())
      if (c.uid == uid) out.push_back(c);
    return out;
  }
  std::vector<std::pair<uint64_t, SteadyClock::time_point>> Starts() {
    std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  Behaviour behave_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, int> per_worker_;
  std::vector<Call> calls_;
  std::vector<std::pair<uint64_t, SteadyClock::time_point>> starts_;
};

// on_start captures rec by reference, and the write lambda captures the Recorder's this, so rec
// must outlive every run of this plan.
StressPlan SmallPlan(Recorder& rec, uint64_t workers, SteadyClock::duration pause,
                     SteadyClock::duration sleep, size_t payload = 64) {
  StressPlan plan;
  plan.workers = workers;
  plan.pause = pause;
  plan.sleep = sleep;
  plan.payload_size = payload;
  plan.write = OnPoolThread(rec.Write());
  plan.on_start = [&rec](uint64_t uid) { rec.OnStart(uid); };
  return plan;
}

// Runs the launcher on a thread of its own until the test stops it.
class StressRun {
 public:
  // The plan is captured by reference and must outlive the run. The jthread's stop token is how
  // Stop reaches RunStress.
  explicit StressRun(const StressPlan& plan)
      : thread_([&plan](const std::stop_token& st) { RunStress(plan, st); }) {}
  // Stops the run: returns after the writes in progress have ended.
  void Stop() {
    thread_.request_stop();
    thread_.join();
  }
  ~StressRun() {
    // Stop runs only if not already joined, so an explicit Stop followed by destruction is fine.
    // Leaving a scope stops the run before the test reads the calls.
    if (thread_.joinable()) Stop();
  }

 private:
  std::jthread thread_;
};

TEST(StressLauncher, StartsWorkersInOrderSpacedByThePause) {
  constexpr uint64_t kWorkers = 12;
  constexpr auto kPause = 15ms;
  Recorder rec;
  const StressPlan plan = SmallPlan(rec, kWorkers, kPause, 24h);
  StressRun run(plan);
  ASSERT_TRUE(rec.WaitForStarts(kWorkers));
  // No worker beyond the plan: wait one pause more than the last start needs.
  std::this_thread::sleep_for(3 * kPause);
  run.Stop();
  const auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), kWorkers);
  for (uint64_t i = 0; i < kWorkers; ++i) {
    EXPECT_EQ(starts[i].first, i);
    if (i > 0) {
      EXPECT_GE(starts[i].second - starts[i - 1].second, kPause) << "worker " << i;
    }
  }
  // With a 24 h sleep no write is ever due, so any call means a worker wrote before sleeping.
  EXPECT_TRUE(rec.Calls().empty()) << "a worker wrote before its first sleep ended";
}

TEST(StressWorker, WritesAreSpacedByTheSleepAfterTheWriteEnds) {
  // Even workers' writes take 15 ms, odd ones' none: the next sleep starts
  // when the write has ended, so each period is sleep + write time.
  constexpr uint64_t kWorkers = 4;
  constexpr auto kSleep = 30ms;
  Recorder rec([](uint64_t uid, int) {
    if (uid % 2 == 0) std::this_thread::sleep_for(15ms);
    return false;
  });
  const StressPlan plan = SmallPlan(rec, kWorkers, 2ms, kSleep);
  {
    StressRun run(plan);
    ASSERT_TRUE(rec.WaitForCalls(kWorkers, 4));
  }
  const auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), kWorkers);
  for (uint64_t u = 0; u < kWorkers; ++u) {
    SCOPED_TRACE("worker " + std::to_string(u));
    const auto calls = rec.CallsOf(u);
    ASSERT_GE(calls.size(), 4u);
    // The first write is measured from the worker's start time, because a sleep must come before
    // any write.
    EXPECT_GE(calls[0].start - starts[u].second, kSleep) << "first write before its sleep ended";
    for (size_t k = 1; k < calls.size(); ++k) {
      // Spacing is measured from the previous write's end. For worker 0 the start-to-start period
      // is about 45 ms (30 + 15), but end-to-start is still at least 30 ms. The 2 s bound rejects
      // a sleep far longer than planned.
      EXPECT_GE(calls[k].start - calls[k - 1].end, kSleep);
      EXPECT_LT(calls[k].start - calls[k - 1].end, kSleep + 2s);
    }
  }
}

// Returns the uid of each line that is exactly "set fail: " plus digits. A malformed line is
// skipped, and it also clears *well_formed, as does text not ending in a newline. For example,
// "set fail: 4\nset fail: x\n" gives {4} with well_formed false.
std::multiset<uint64_t> ParseFailLines(const std::string& out, bool* well_formed) {
  std::multiset<uint64_t> uids;
  *well_formed = out.empty() || out.back() == '\n';
  size_t start = 0;
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = out.substr(start, nl - start);
    const std::string prefix = "set fail: ";
    if (line.rfind(prefix, 0) != 0 || line.size() == prefix.size() ||
        line.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
      *well_formed = false;
      continue;
    }
    uids.insert(std::stoull(line.substr(prefix.size())));
  }
  return uids;
}

TEST(StressWorker, FailedWritesPrintOneLineEachAndTheWorkerGoesOn) {
  // Workers 1 and 4 always fail, worker 2 fails its second write only, the
  // others never.
  constexpr uint64_t kWorkers = 6;
  // Among workers 0..5, uid % 3 == 1 picks 1 and 4.
  Recorder rec([](uint64_t uid, int nth) { return uid % 3 == 1 || (uid == 2 && nth == 1); });
  const StressPlan plan = SmallPlan(rec, kWorkers, 1ms, 8ms);
  testing::internal::CaptureStdout();
  {
    StressRun run(plan);
    const bool enough = rec.WaitForCalls(kWorkers, 3);
    // The run is stopped before the capture ends, so no worker prints afterwards. enough is
    // asserted only after GetCapturedStdout, so the capture ends even when the wait failed.
    run.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(enough);

    bool well_formed = false;
    const std::multiset<uint64_t> printed = ParseFailLines(out, &well_formed);
    EXPECT_TRUE(well_formed) << out;
    std::multiset<uint64_t> failed;
    for (const Call& c : rec.Calls())
      if (c.failed) failed.insert(c.uid);
    // Equal multisets mean exactly one printed line per failed call, repeats included.
    EXPECT_EQ(printed, failed) << out;
    for (uint64_t u : {0u, 3u, 5u}) EXPECT_EQ(printed.count(u), 0u) << "worker " << u;
    EXPECT_EQ(printed.count(2), 1u);
    // Each worker made at least 3 calls, and workers 1 and 4 fail every one. So at least 3 lines
    // each shows the worker went on after failing.
    for (uint64_t u : {1u, 4u}) EXPECT_GE(printed.count(u), 3u) << "worker " << u << " stopped";
  }
}

TEST(StressWorker, EachWorkerWritesItsOwnPayloadEveryTime) {
  constexpr uint64_t kWorkers = 5;
  Recorder rec;
  StressPlan plan = SmallPlan(rec, kWorkers, 1ms, 5ms, kPayloadSize);
  {
    StressRun run(plan);
    ASSERT_TRUE(rec.WaitForCalls(kWorkers, 3));
  }
  std::set<const uint8_t*> buffers;
  for (uint64_t u = 0; u < kWorkers; ++u) {
    SCOPED_TRACE("worker " + std::to_string(u));
    const auto calls = rec.CallsOf(u);
    ASSERT_GE(calls.size(), 3u);
    for (const Call& c : calls) {
      EXPECT_EQ(c.collection, "stress_table_test");
      EXPECT_EQ(c.instance, int64_t(u));
      EXPECT_EQ(c.size, 18000u);
      EXPECT_TRUE(c.all_a);
      // The same address on every call: each worker's buffer is made once and reused.
      EXPECT_EQ(c.data, calls[0].data) << "the payload buffer changed";
    }
    buffers.insert(calls[0].data);
  }
  EXPECT_EQ(buffers.size(), kWorkers) << "workers share a payload buffer";

  // newUserData yields 18000 bytes of 'a' (0x61) in fresh storage each time: equal contents at
  // different addresses.
  const std::vector<uint8_t> a = newUserData(), b = newUserData();
  EXPECT_EQ(a, std::vector<uint8_t>(18000, 0x61));
  EXPECT_EQ(a, b);
  EXPECT_NE(a.data(), b.data());
}

TEST(StressWorker, BlockedWriteHoldsUpNeitherOtherWorkersNorTheLauncher) {
  // Worker 0's first write blocks until the test releases it; meanwhile the
  // launcher starts the rest on time and they keep writing.
  constexpr uint64_t kWorkers = 6;
  constexpr auto kPause = 20ms;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, blocked = false;
  Recorder rec([&](uint64_t uid, int nth) {
    if (uid == 0 && nth == 0) {
      std::unique_lock lock(mu);
      blocked = true;
      cv.notify_all();
      // The 10 s limit keeps the write from blocking forever if the test fails before releasing
      // it.
      cv.wait_for(lock, 10s, [&] { return released; });
      blocked = false;
    }
    return false;
  });
  const StressPlan plan = SmallPlan(rec, kWorkers, kPause, 5ms);
  StressRun run(plan);
  {
    std::unique_lock lock(mu);
    // The timing checks below are meaningful only once worker 0 is known to be inside its write.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return blocked; }));
  }
  const auto blocked_at = SteadyClock::now();
  ASSERT_TRUE(rec.WaitForStarts(kWorkers));
  for (uint64_t u = 1; u < kWorkers; ++u) {
    const auto deadline = SteadyClock::now() + 10s;
    while (rec.CallsOf(u).size() < 3 && SteadyClock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_GE(rec.CallsOf(u).size(), 3u) << "worker " << u;
  }
  {
    std::lock_guard lock(mu);
    // Checked under the lock: if worker 0's wait had timed out, blocked would be false again.
    EXPECT_TRUE(blocked) << "the test's premise: worker 0 is still in its write";
    released = true;
    cv.notify_all();
  }
  // WaitForCalls(1, 3) covers worker 0 only: it must reach 3 calls once released.
  ASSERT_TRUE(rec.WaitForCalls(1, 3)) << "worker 0 did not go on after its write";
  run.Stop();

  const auto starts = rec.Starts();
  ASSERT_EQ(starts.size(), kWorkers);
  for (uint64_t i = 1; i < kWorkers; ++i) {
    EXPECT_EQ(starts[i].first, i);
    EXPECT_GE(starts[i].second - starts[i - 1].second, kPause);
    EXPECT_LT(starts[i].second - starts[i - 1].second, kPause + 2s);
  }
  // The last start came after worker 0 blocked, so the launcher kept starting workers meanwhile.
  EXPECT_GT(starts.back().second, blocked_at) << "the launcher went on while worker 0 was blocked";
}

TEST(StressWorker, ThreadStartFailureLosesNoWrite) {
  // The pool may start a single thread: the due writes queue for it.
  constexpr uint64_t kWorkers = 6;
  Recorder rec([](uint64_t, int) {
    std::this_thread::sleep_for(2ms);
    return false;
  });
  StressPlan plan = SmallPlan(rec, kWorkers, 0ms, 3ms);
  std::atomic<int> threads{0};
  // The hook lets exactly one pool thread start and refuses every later request with an error.
  plan.runtime.start_thread = [&](std::function<void()> body) -> platform::Result<std::thread> {
    if (threads > 0) return Error("Resource temporarily unavailable");
    ++threads;
    return platform::StartSystemThread(std::move(body));
  };
  testing::internal::CaptureStderr();
  bool enough;
  {
    StressRun run(plan);
    enough = rec.WaitForCalls(kWorkers, 4);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(enough);
  EXPECT_EQ(threads.load(), 1);
  // The pool may ask for threads many times, but the refusal must appear on a single stderr line.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_THAT(err, testing::HasSubstr("[Tasks] cannot start a pool thread: Resource temporarily"));
  // Writes of one worker never overlap, and all went through the one thread.
  for (uint64_t u = 0; u < kWorkers; ++u) {
    const auto calls = rec.CallsOf(u);
    // Each call of a worker starts no earlier than its previous call ended.
    for (size_t k = 1; k < calls.size(); ++k) EXPECT_GE(calls[k].start, calls[k - 1].end);
  }
}

// statm's second field is the resident size in pages, converted here to bytes. If the file cannot
// be read, this yields 0.
int64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

using testing_support::ProcessThreads;

TEST(StressWorker, EightThousandIdleWorkersHoldNoThreads) {
  // The binary's worker count and payload, started without pauses and left
  // asleep. Prints what each idle worker costs beyond its payload.
  Recorder rec;
  // With no pause and a 24 h sleep, every worker starts at once and none writes during the test.
  StressPlan plan = SmallPlan(rec, kStressWorkers, 0ms, 24h, kPayloadSize);
  const size_t threads_before = ProcessThreads();
  const int64_t rss_before = ResidentBytes();
  const size_t heap_before = mallinfo2().uordblks;
  StressRun run(plan);
  ASSERT_TRUE(rec.WaitForStarts(kStressWorkers, 30s));
  // Measured while every worker is started and asleep, before Stop frees anything.
  const int64_t rss = ResidentBytes() - rss_before;
  const int64_t heap = int64_t(mallinfo2().uordblks) - int64_t(heap_before);
  const int64_t payloads = int64_t(kStressWorkers * kPayloadSize);
  // Only two threads beyond the starting count are allowed, whatever the number of workers.
  EXPECT_LE(ProcessThreads(), threads_before + 2) << "launcher and scheduler only";
  run.Stop();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  std::printf("[ memory ] not measured: the sanitizer's allocator and shadow memory distort it\n");
  (void)rss;
  (void)heap;
  (void)payloads;
#else
  // The per-worker figures subtract the payloads and divide by the worker count. For example, 200
  // MB resident for 8000 workers with 18000-byte payloads gives (200e6 − 144e6) / 8000 = 7000
  // bytes each.
  std::printf(
      "[ memory ] %llu idle workers: resident +%.1f MB (payloads %.1f MB), "
      "%.0f bytes resident and %.0f bytes of heap per worker beyond its payload\n",
      static_cast<unsigned long long>(kStressWorkers), static_cast<double>(rss) / 1e6,
      static_cast<double>(payloads) / 1e6,
      static_cast<double>(rss - payloads) / static_cast<double>(kStressWorkers),
      static_cast<double>(heap - payloads) / static_cast<double>(kStressWorkers));
#endif
  EXPECT_EQ(rec.Starts().size(), kStressWorkers);
  EXPECT_TRUE(rec.Calls().empty());
}

}  // namespace
