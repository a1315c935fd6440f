#include "platform/fair_gate.h"

#include <cassert>
#include <utility>

namespace platform {

FairGate::FairGate(uint64_t limit) : limit_(limit) {}

FairGate::~FairGate() { assert(waiters_.empty()); }

void FairGate::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  if (FreeLocked()) {
    ++in_use_;
    return;
  }
  BlockedWaiter self;
  waiters_.push_back(Waiter{&self, nullptr});
  // Release hands the permit over (in_use_ already counts it) and notifies
  // while it holds the lock, so `self` outlives the notification.
  self.cv.wait(lock, [&self] { return self.granted; });
}

void FairGate::AcquireAsync(std::function<void(Permit)> granted) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!FreeLocked()) {
      waiters_.push_back(Waiter{nullptr, std::move(granted)});
      return;
    }
    ++in_use_;
  }
  granted(Permit(this));
}

bool FairGate::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!FreeLocked()) return false;
  ++in_use_;
  return true;
}

void FairGate::Release() {
  std::function<void(Permit)> callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    assert(in_use_ > 0);
    if (waiters_.empty()) {
      if (in_use_ > 0) --in_use_;
      return;
    }
    // The permit passes straight to the oldest waiter: in_use_ is unchanged.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next.blocked) {
      next.blocked->granted = true;
      next.blocked->cv.notify_one();
      return;
    }
    callback = std::move(next.callback);
  }
  callback(Permit(this));
}

uint64_t FairGate::in_use() const {
  std::lock_guard<std::mutex> lock(mu_);
  return in_use_;
}

size_t FairGate::waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

}  // namespace platform
