// A first-in first-out counting gate.
//
// At most `limit` permits are out at once (0: no limit). A caller that finds
// the gate full waits, with no time limit, and callers are admitted strictly
// in the order in which they arrived: a permit that ends goes straight to the
// oldest waiter, so a newcomer can never overtake someone already waiting.
//
// A permit is a move-only value: whoever holds it holds one unit of the gate,
// and the unit goes back when the permit ends (destroyed or assigned over),
// on every path, exceptions included. There is nothing to give back by hand.
//
// A permit can be waited for with a blocked thread (Acquire) or without one
// (AcquireAsync, whose callback receives the permit). Both kinds of waiter
// share the one queue. Every member may be called from any thread. The gate
// must outlive its permits and its waiters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "platform/base/mutex.h"

namespace platform {

class FairGate {
 public:
  // One unit of the gate, held by its owner; gives itself back (to the
  // oldest waiter, if any) when it ends. Move-only.
  class Permit {
   public:
    Permit() noexcept = default;  // holds nothing
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    bool Held() const noexcept { return gate_ != nullptr; }
    // Whether this permit is a unit of `gate`.
    bool Of(const FairGate& gate) const noexcept { return gate_ == &gate; }

   private:
    friend class FairGate;
    explicit Permit(FairGate* gate) noexcept : gate_(gate) {}
    FairGate* gate_ = nullptr;
  };

  // `limit` 0 means no limit: every Acquire succeeds at once.
  explicit FairGate(uint64_t limit);
  ~FairGate();
  FairGate(const FairGate&) = delete;
  FairGate& operator=(const FairGate&) = delete;

  // Blocks the calling thread until it holds a permit.
  [[nodiscard]] Permit Acquire() EXCLUDES(mu_);

  // A permit if one is free and nobody waits, else one that holds nothing;
  // never waits.
  [[nodiscard]] Permit TryAcquire() EXCLUDES(mu_);

  // Queues for a permit without blocking. `granted` runs exactly once with
  // the permit: at once on the calling thread when one is free and nobody
  // waits, otherwise later on the thread whose permit ends. It must only hand
  // the work on (that thread is in the middle of giving a permit back) and
  // must not throw. A callback that lets its permit end at once hands it
  // straight on to the next waiter.
  void AcquireAsync(std::function<void(Permit)> granted) EXCLUDES(mu_);

  uint64_t Limit() const { return limit_; }
  // Permits out right now.
  uint64_t InUse() const EXCLUDES(mu_);
  // Callers queued for a permit right now.
  size_t Waiting() const EXCLUDES(mu_);

 private:
  // A thread blocked in Acquire; `granted` is read and written under the
  // gate's mu_.
  struct BlockedWaiter {
    CondVar cv;
    bool granted = false;
  };
  // Exactly one of the two is set.
  struct Waiter {
    BlockedWaiter* blocked = nullptr;
    std::function<void(Permit)> callback;
  };

  bool FreeLocked() const REQUIRES(mu_) {
    return waiters_.empty() && (limit_ == 0 || in_use_ < limit_);
  }
  // What a permit does when it ends: the unit goes to the oldest waiter, or
  // back to the gate.
  void Release() noexcept EXCLUDES(mu_);

  const uint64_t limit_;
  mutable Mutex mu_;
  uint64_t in_use_ GUARDED_BY(mu_) = 0;
  std::deque<Waiter> waiters_ GUARDED_BY(mu_);
};

}  // namespace platform
