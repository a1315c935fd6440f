#include "platform/fair_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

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
  gate.Acquire();  // the gate is full: everyone after this waits

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      gate.Acquire();
      {
        std::lock_guard<std::mutex> lock(mu);
        order.push_back(i);
      }
      gate.Release();
    });
    // The next thread starts only once this one is queued.
    ASSERT_TRUE(Eventually([&] { return gate.waiting() == static_cast<size_t>(i + 1); }));
  }
  gate.Release();
  for (std::thread& t : threads) t.join();

  std::vector<int> expected(kWaiters);
  for (int i = 0; i < kWaiters; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(gate.in_use(), 0u);
  EXPECT_EQ(gate.waiting(), 0u);
}

// Callback waiters and blocked waiters share one queue.
TEST(FairGate, CallbackAndBlockedWaitersShareOneQueue) {
  FairGate gate(1);
  gate.Acquire();

  std::mutex mu;
  std::vector<std::string> order;
  auto record = [&](const char* who) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(who);
  };

  gate.AcquireAsync([&](FairGate::Permit) { record("async-1"); });
  std::thread blocked([&] {
    gate.Acquire();
    record("blocked");
    gate.Release();
  });
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 2; }));
  gate.AcquireAsync([&](FairGate::Permit) { record("async-2"); });
  EXPECT_TRUE(order.empty()) << "nobody may run while the permit is held";

  gate.Release();
  blocked.join();
  ASSERT_TRUE(Eventually([&] { return gate.in_use() == 0; }));
  EXPECT_EQ(order, (std::vector<std::string>{"async-1", "blocked", "async-2"}));
}

// A released permit goes to the queued waiter, never to a newcomer.
TEST(FairGate, NewcomerCannotOvertakeAWaiter) {
  FairGate gate(1);
  gate.Acquire();
  std::atomic<bool> waiter_in{false};
  std::thread waiter([&] {
    gate.Acquire();
    waiter_in = true;
  });
  ASSERT_TRUE(Eventually([&] { return gate.waiting() == 1; }));

  gate.Release();
  EXPECT_FALSE(gate.TryAcquire()) << "the permit belongs to the waiter";
  EXPECT_EQ(gate.in_use(), 1u);
  waiter.join();
  EXPECT_TRUE(waiter_in);
  gate.Release();
  EXPECT_TRUE(gate.TryAcquire());
  gate.Release();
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
  EXPECT_TRUE(kept.held());
  EXPECT_EQ(gate.in_use(), 1u);
  kept = FairGate::Permit();
  EXPECT_EQ(gate.in_use(), 0u);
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
        gate.Acquire();
        int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
        gate.Release();
        ++done;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), 16 * 50);
  EXPECT_LE(peak.load(), static_cast<int>(kLimit));
  EXPECT_GE(peak.load(), 2) << "the gate should let several holders in at once";
  EXPECT_EQ(gate.in_use(), 0u);
}

TEST(FairGate, ZeroMeansNoLimit) {
  FairGate gate(0);
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(gate.TryAcquire()) << "refused at " << i;
  gate.Acquire();  // would block for ever if 0 were a limit
  EXPECT_EQ(gate.in_use(), 10001u);
  EXPECT_EQ(gate.waiting(), 0u);
  for (int i = 0; i < 10001; ++i) gate.Release();
  EXPECT_EQ(gate.in_use(), 0u);
}

}  // namespace
