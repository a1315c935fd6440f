/*
 * Permits are counted in in_use_ under mu_, and callers who find no free unit queue in waiters_.
 * Acquire, TryAcquire and AcquireAsync take a unit only when FreeLocked finds nobody waiting and
 * room under the limit. Release runs when a permit is destroyed or assigned over: it hands the
 * unit straight to the front waiter without touching in_use_, or lowers the count when nobody
 * waits.
 */
#include "platform/runtime/fair_gate.h"

#include <cassert>
#include <utility>

namespace platform {

FairGate::Permit::Permit(Permit&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}

FairGate::Permit& FairGate::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The old unit is given back only after this permit has taken over other's, which leaves other
    // empty so no unit is released twice.
    FairGate* old = std::exchange(gate_, std::exchange(other.gate_, nullptr));
    if (old) old->Release();
  }
  return *this;
}

FairGate::Permit::~Permit() {
  if (gate_) std::exchange(gate_, nullptr)->Release();
}

FairGate::FairGate(uint64_t limit) : limit_(limit) {}

FairGate::~FairGate() { assert(waiters_.empty() && in_use_ == 0); }

FairGate::Permit FairGate::Acquire() {
  const MutexLock lock(mu_);
  if (FreeLocked()) {
    ++in_use_;
    return Permit(this);
  }
  BlockedWaiter self;
  waiters_.push_back(Waiter{&self, nullptr});
  // Release hands the unit over (in_use_ already counts it) and notifies
  // while it holds the lock, so `self` outlives the notification.
  while (!self.granted) self.cv.Wait(mu_);
  return Permit(this);
}

void FairGate::AcquireAsync(std::function<void(Permit)> granted) {
  {
    const MutexLock lock(mu_);
    if (!FreeLocked()) {
      waiters_.push_back(Waiter{nullptr, std::move(granted)});
      return;
    }
    ++in_use_;
  }
  // The callback runs after the lock is dropped, so a callback whose permit ends at once can enter
  // Release, which takes mu_ again.
  granted(Permit(this));
}

FairGate::Permit FairGate::TryAcquire() {
  const MutexLock lock(mu_);
  if (!FreeLocked()) return Permit();
  ++in_use_;
  return Permit(this);
}

void FairGate::Release() noexcept {
  std::function<void(Permit)> callback;
  {
    const MutexLock lock(mu_);
    assert(in_use_ > 0);
    if (waiters_.empty()) {
      if (in_use_ > 0) --in_use_;
      return;
    }
    // The unit passes straight to the oldest waiter: in_use_ is unchanged.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next.blocked) {
      next.blocked->granted = true;
      next.blocked->cv.NotifyOne();
      return;
    }
    callback = std::move(next.callback);
  }
  // Runs unlocked, so with limit 1 a callback that drops its permit passes it straight on to the
  // next waiter.
  callback(Permit(this));
}

uint64_t FairGate::InUse() const {
  const MutexLock lock(mu_);
  return in_use_;
}

size_t FairGate::Waiting() const {
  const MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace platform
