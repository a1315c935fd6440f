// A first-in first-out counting gate.
//
// At most `limit` holders at once (0: no limit). A caller that finds the gate
// full waits, with no time limit, and callers are admitted strictly in the
// order in which they arrived: a released permit goes straight to the oldest
// waiter, so a newcomer can never overtake someone already waiting.
//
// A permit can be waited for with a blocked thread (Acquire) or without one
// (AcquireAsync, whose callback receives the permit as a value that gives
// itself back when it ends). Both kinds of waiter share the one queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace platform {

class FairGate {
 public:
  // One unit of the gate, held by its owner; gives itself back (to the
  // oldest waiter, if any) when it ends, on every path. Move-only.
  class Permit {
   public:
    Permit() noexcept = default;  // holds nothing
    Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        reset();
        gate_ = std::exchange(other.gate_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    bool held() const noexcept { return gate_ != nullptr; }

   private:
    friend class FairGate;
    explicit Permit(FairGate* gate) noexcept : gate_(gate) {}
    void reset() noexcept {
      if (FairGate* g = std::exchange(gate_, nullptr)) g->Release();
    }
    FairGate* gate_ = nullptr;
  };

  // `limit` 0 means no limit: every Acquire succeeds at once.
  explicit FairGate(uint64_t limit);
  ~FairGate();
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // Blocks until the caller holds a permit.
  void Acquire();

  // Queues for a permit without blocking. `granted` runs exactly once with
  // the permit: at once on the calling thread when a permit is free and
  // nobody waits, otherwise later on the thread whose permit ends. It must
  // only hand the work on, because that thread is in the middle of giving a
  // permit back.
  void AcquireAsync(std::function<void(Permit)> granted);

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
    std::function<void(Permit)> callback;
  };

  bool FreeLocked() const { return waiters_.empty() && (limit_ == 0 || in_use_ < limit_); }

  const uint64_t limit_;
  mutable std::mutex mu_;
  uint64_t in_use_ = 0;
  std::deque<Waiter> waiters_;
};

}  // namespace platform
