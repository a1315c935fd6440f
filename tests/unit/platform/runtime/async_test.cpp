/*
 * Checks which threads run each step of an Async, both when a Task in a Runtime awaits it and when
 * BlockOn drives it. Operation logs every step, with its thread id, into a Trace. The test thread,
 * the runtime's threads and any giver thread share the Mailbox and Trace, each guarded by its own
 * mutex. Every test runs twice: once with the value delivered inline, and once with another thread
 * handing it over after the callback is registered.
 */
#include "platform/runtime/async.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/support/thread_count.h"

namespace {

using namespace std::chrono_literals;
using platform::Async;
using platform::Runtime;
using platform::Task;

// A value handed over later by whoever calls Give, on their own thread.
class Mailbox {
 public:
  // Storing the callback and waking WaitForAwaiter tells the giver that the operation has
  // suspended, so Give can follow.
  void Await(std::function<void(int)> deliver) {
    std::lock_guard lock(mu_);
    waiting_ = std::move(deliver);
    cv_.notify_all();
  }
  bool WaitForAwaiter() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return bool(waiting_); });
  }
  void Give(int v) {
    std::function<void(int)> d;
    {
      std::lock_guard lock(mu_);
      // Moving the callback out under the lock lets it run after the lock is released. That way
      // the resumed coroutine runs on the giver's thread without holding mu_.
      d = std::move(waiting_);
      waiting_ = nullptr;
    }
    d(v);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void(int)> waiting_;
};

struct Trace {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> steps;
  std::vector<std::thread::id> threads;
  std::optional<int> result;

  // The step name and its thread id are pushed together, so threads[i] is the thread that ran
  // steps[i].
  void Step(std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
    threads.push_back(std::this_thread::get_id());
    cv.notify_all();
  }
  bool WaitForResult() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return result.has_value(); });
  }
};

// Prepares on the awaiting thread, waits for a value without a thread (at
// once when `mailbox` is null), makes a blocking call with it, and returns.
Async<int> Operation(Trace* t, Mailbox* mailbox, int base) {
  t->Step("prepare");
  int got = base;
  if (mailbox) {
    got = co_await platform::Deliver<int>(
        [mailbox](auto deliver) { mailbox->Await(std::move(deliver)); });
  } else {
    got = co_await platform::Deliver<int>([base](auto deliver) { deliver(base); });
  }
  t->Step("delivered");
  // The reference capture points into Operation's coroutine frame, which stays suspended, not
  // destroyed, while the pool thread runs the call.
  const int r = co_await platform::RunBlocking([&] {
    t->Step("blocking");
    return got * 2;
  });
  t->Step("after");
  co_return r;
}

Task Awaiter(Trace* t, Mailbox* mailbox, int base) {
  t->Step("task");
  const int r = co_await Operation(t, mailbox, base);
  // The result is set under t->mu and notified, so that WaitForResult's predicate sees it.
  std::lock_guard lock(t->mu);
  t->result = r;
  t->cv.notify_all();
}

TEST(TaskAsync, NestedOperationPreparesOnTheAwaiterAndBlocksOnAPoolThread) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "value handed over later" : "value at once");
    Runtime rt;
    Trace t;
    Mailbox mailbox;
    // The base 21 is doubled in the blocking call, giving the 42 checked below.
    rt.Spawn(Awaiter(&t, later ? &mailbox : nullptr, 21));
    std::thread::id giver;
    std::thread other;
    if (later) {
      // At this point the operation has registered its callback, and only "task" and "prepare" may
      // have been logged.
      ASSERT_TRUE(mailbox.WaitForAwaiter());
      {
        std::lock_guard lock(t.mu);
        EXPECT_EQ(t.steps, (std::vector<std::string>{"task", "prepare"}))
            << "it waited for the value";
      }
      other = std::thread([&] { mailbox.Give(21); });
      giver = other.get_id();
    }
    ASSERT_TRUE(t.WaitForResult());
    if (other.joinable()) other.join();
    EXPECT_EQ(*t.result, 42);
    ASSERT_EQ(t.steps,
              (std::vector<std::string>{"task", "prepare", "delivered", "blocking", "after"}));
    const std::thread::id spawner = std::this_thread::get_id();
    EXPECT_EQ(t.threads[0], spawner);
    EXPECT_EQ(t.threads[1], spawner)
        << "an Async runs on its awaiter's thread up to its first suspension";
    // Indices follow the steps: 0 task, 1 prepare, 2 delivered, 3 blocking, 4 after. "after"
    // resumes on the pool thread that ran the blocking call.
    EXPECT_EQ(t.threads[2], later ? giver : spawner) << "resumed where the value was handed over";
    EXPECT_NE(t.threads[3], spawner) << "the blocking call ran on a pool thread";
    EXPECT_NE(t.threads[3], giver);
    EXPECT_EQ(t.threads[4], t.threads[3]);
  }
}

TEST(TaskAsync, BlockOnMakesTheBlockingCallsOnTheWaitingThread) {
  for (const bool later : {false, true}) {
    SCOPED_TRACE(later ? "value handed over later" : "value at once");
    const size_t threads_before = testing_support::ProcessThreads();
    Trace t;
    Mailbox mailbox;
    std::thread other;
    if (later)
      other = std::thread([&] {
        ASSERT_TRUE(mailbox.WaitForAwaiter());
        mailbox.Give(5);
      });
    // BlockOn drives the operation on the test thread, and 5 doubled gives 10.
    const int r = platform::BlockOn(Operation(&t, later ? &mailbox : nullptr, 5));
    // The giver's id is read before join, because a joined std::thread reports a default id.
    const std::thread::id giver = later ? other.get_id() : std::thread::id();
    if (other.joinable()) other.join();
    EXPECT_EQ(r, 10);
    ASSERT_EQ(t.steps, (std::vector<std::string>{"prepare", "delivered", "blocking", "after"}));
    const std::thread::id self = std::this_thread::get_id();
    EXPECT_EQ(t.threads[0], self);
    if (later) {
      // On the giver, or on the waiting thread when the giver was quicker
      // than the suspension.
      EXPECT_TRUE(t.threads[1] == giver || t.threads[1] == self);
    }
    EXPECT_EQ(t.threads[2], self) << "the blocking call ran on the waiting thread";
    EXPECT_EQ(t.threads[3], self);
    EXPECT_LE(testing_support::ProcessThreadsSettledTo(threads_before), threads_before)
        << "BlockOn starts no thread";
  }
}

}  // namespace
