#include "platform/runtime/fair_gate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::FairGate;

// Waits (bounded) until `pred` holds.
template <typename Pred>
bool Eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Blocked waiters are admitted in the order in which they arrived, each
// receiving the permit its predecessor gives back.
TEST(FairGate, BlockedWaitersAreServedInArrivalOrder) {
  constexpr int kWaiters = 12;
  FairGate gate(1);
  FairGate::Permit first = gate.Acquire();  // the gate is full: everyone after this waits

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      FairGate::Permit permit = gate.Acquire();
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(i);
    });
    // The next thread starts only once this one is queued.
    ASSERT_TRUE(Eventually([&] { return gate.Waiting() == static_cast<size_t>(i + 1); }));
  }
  first = FairGate::Permit();
  for (std::thread& t : threads) t.join();

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(gate.InUse(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

// Callback waiters and blocked waiters share one queue.
TEST(FairGate, CallbackAndBlockedWaitersShareOneQueue) {
  FairGate gate(1);
  FairGate::Permit first = gate.Acquire();

  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(who);
  };

  gate.AcquireAsync([&](FairGate::Permit) { record("async-1"); });
  std::thread blocked([&] {
    FairGate::Permit permit = gate.Acquire();
    record("blocked");
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 2; }));
  gate.AcquireAsync([&](FairGate::Permit) { record("async-2"); });
  EXPECT_TRUE(order.empty()) << "nobody may run while the permit is held";

  first = FairGate::Permit();
  blocked.join();
  ASSERT_TRUE(Eventually([&] { return gate.InUse() == 0; }));
  EXPECT_EQ(order, (std::vector<std::string>{"async-1", "blocked", "async-2"}));
}

// A released permit goes to the queued waiter, never to a newcomer.
TEST(FairGate, NewcomerCannotOvertakeAWaiter) {
  FairGate gate(1);
  FairGate::Permit first = gate.Acquire();
  std::atomic<bool> waiter_in{false};
  FairGate::Permit waiters;
  std::thread waiter([&] {
    waiters = gate.Acquire();
    waiter_in = true;
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));

  first = FairGate::Permit();
  EXPECT_FALSE(gate.TryAcquire().Held()) << "the permit belongs to the waiter";
  EXPECT_EQ(gate.InUse(), 1u);
  waiter.join();
  EXPECT_TRUE(waiter_in);
  waiters = FairGate::Permit();
  EXPECT_TRUE(gate.TryAcquire().Held());
}

TEST(FairGate, CallbackRunsAtOnceOnTheCallerWhenAPermitIsFree) {
  FairGate gate(2);
  std::thread::id ran_on;
  FairGate::Permit kept;
  gate.AcquireAsync([&](FairGate::Permit p) {
    ran_on = std::this_thread::get_id();
    kept = std::move(p);
  });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(kept.Held());
  EXPECT_EQ(gate.InUse(), 1u);
  kept = FairGate::Permit();
  EXPECT_EQ(gate.InUse(), 0u);
}

// Many threads hammering the gate never hold more permits than the limit.
TEST(FairGate, NeverAdmitsMoreThanTheLimit) {
  constexpr uint64_t kLimit = 3;
  FairGate gate(kLimit);
  std::atomic<int> inside{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        {
          FairGate::Permit permit = gate.Acquire();
          int now = ++inside;
          int seen = peak.load();
          while (now > seen && !peak.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          --inside;
        }
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), 16 * 50);
  EXPECT_LE(peak.load(), static_cast<int>(kLimit));
  EXPECT_GE(peak.load(), 2) << "the gate should let several holders in at once";
  EXPECT_EQ(gate.InUse(), 0u);
}

// A permit is one unit whichever way it travels, and the unit goes back
// exactly once however its holder ends: moved, assigned over, or unwound.
TEST(FairGate, PermitGivesItsUnitBackOnEveryPath) {
  FairGate gate(2);
  FairGate::Permit a = gate.Acquire();
  FairGate::Permit b = std::move(a);
  // A permit moved from holds nothing: what is checked here.
  EXPECT_FALSE(a.Held());  // NOLINT(bugprone-use-after-move,clang-analyzer-cplusplus.Move)
  EXPECT_TRUE(b.Held());
  EXPECT_TRUE(b.Of(gate));
  EXPECT_EQ(gate.InUse(), 1u) << "a move neither takes nor gives a unit";

  FairGate::Permit c = gate.Acquire();
  EXPECT_EQ(gate.InUse(), 2u);
  b = std::move(c);  // the unit b held goes back; c's lives on in b
  EXPECT_EQ(gate.InUse(), 1u);
  FairGate::Permit& same = b;
  b = std::move(same);
  EXPECT_EQ(gate.InUse(), 1u) << "assigning a permit to itself keeps its unit";

  // An exception unwinds through the holder: its unit goes to the waiter.
  FairGate::Permit filler = gate.Acquire();
  std::atomic<bool> admitted{false};
  std::thread waiter([&] {
    FairGate::Permit p = gate.Acquire();
    admitted = true;
  });
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 1; }));
  try {
    FairGate::Permit held = std::move(b);
    throw std::runtime_error("the holder fails");
  } catch (const std::runtime_error&) {
  }
  waiter.join();
  EXPECT_TRUE(admitted);
  filler = FairGate::Permit();
  EXPECT_EQ(gate.InUse(), 0u);
  EXPECT_EQ(gate.Waiting(), 0u);
}

// A callback that lets its permit end at once (its work failed before it
// began, say) hands the unit straight to the next waiter, in order.
TEST(FairGate, PermitDroppedInItsCallbackGoesToTheNextWaiter) {
  constexpr int kWaiters = 50;
  FairGate gate(1);
  FairGate::Permit first = gate.Acquire();
  std::vector<int> order;
  FairGate::Permit last;
  for (int i = 0; i < kWaiters; ++i) {
    gate.AcquireAsync([&, i](FairGate::Permit p) {
      order.push_back(i);
      if (i == kWaiters - 1) last = std::move(p);  // the others drop theirs
    });
  }
  EXPECT_EQ(gate.Waiting(), size_t(kWaiters));
  first = FairGate::Permit();
  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(gate.InUse(), 1u) << "only the last waiter still holds one";
  EXPECT_EQ(gate.Waiting(), 0u);
  last = FairGate::Permit();
  EXPECT_EQ(gate.InUse(), 0u);
}

TEST(FairGate, ZeroMeansNoLimit) {
  FairGate gate(0);
  std::vector<FairGate::Permit> permits;
  for (int i = 0; i < 10000; ++i) {
    permits.push_back(gate.TryAcquire());
    ASSERT_TRUE(permits.back().Held()) << "refused at " << i;
  }
  permits.push_back(gate.Acquire());  // would block for ever if 0 were a limit
  EXPECT_EQ(gate.InUse(), 10001u);
  EXPECT_EQ(gate.Waiting(), 0u);
  permits.clear();
  EXPECT_EQ(gate.InUse(), 0u);
}

}  // namespace
