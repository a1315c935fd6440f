// A first-in first-out counting gate.
//
// At most `limit` holders at once (0: no limit). A caller that finds the gate
// full waits, with no time limit, and callers are admitted strictly in the
// order in which they arrived: a released permit goes straight to the oldest
// waiter, so a newcomer can never overtake someone already waiting.
//
// A permit can be waited for with a blocked thread (Acquire) or without one
// (AcquireAsync, whose callback runs once the permit is the caller's). Both
// kinds of waiter share the one queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace platform {

class FairGate {
 public:
  // `limit` 0 means no limit: every Acquire succeeds at once.
  explicit FairGate(uint64_t limit);
  ~FairGate();
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // Blocks until the caller holds a permit.
  void Acquire();

  // Queues for a permit without blocking. `granted` runs exactly once, when
  // the permit is the caller's: at once on the calling thread when a permit
  // is free and nobody waits, otherwise later on the thread whose Release
  // hands the permit over. It must not block for long, because that thread
  // is in the middle of giving a permit back.
  void AcquireAsync(std::function<void()> granted);

  // Takes a permit if one is free and nobody waits; never waits.
  bool TryAcquire();

  // Gives a permit back: to the oldest waiter if there is one.
  void Release();

  uint64_t limit() const { return limit_; }
  // Permits held right now.
  uint64_t in_use() const;
  // Callers queued for a permit right now.
  size_t waiting() const;

 private:
  struct BlockedWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  // Exactly one of the two is set.
  struct Waiter {
    BlockedWaiter* blocked = nullptr;
    std::function<void()> callback;
  };

  bool FreeLocked() const { return waiters_.empty() && (limit_ == 0 || in_use_ < limit_); }

  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t in_use_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace platform
