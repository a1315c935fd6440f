/*
 * Spawned tasks start on the spawning thread. Blocking calls go to the Pool. Sleeping coroutines
 * wait in a heap of timers under mu_, which a scheduler thread empties. The scheduler sleeps until
 * the earliest deadline or a retry time and resumes due handles without the lock. While the pool
 * reports a backlog, it also retries starting a pool thread every thread_retry_interval. Shutdown
 * stops the scheduler, drains and stops the pool, then destroys coroutines still asleep.
 */
#include "platform/runtime/tasks.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include "platform/base/panic.h"
#include "platform/runtime/internal/pool.h"

namespace platform {

Task::promise_type::~promise_type() {
  // Only tasks given to Spawn have a runtime set; others report nothing.
  if (runtime != nullptr) runtime->TaskEnded();
}

size_t PoolThreadLimit(const RuntimeOptions& opts) {
  // With max_blocking_calls 8 the limit is 8 plus kThreadsBeyondBlockingCalls. A value of 0, or
  // one that would overflow size_t, gives 0, which means no limit.
  if (opts.max_threads > 0) return opts.max_threads;
  if (opts.max_blocking_calls == 0 ||
      opts.max_blocking_calls > std::numeric_limits<size_t>::max() - kThreadsBeyondBlockingCalls)
    return 0;
  return opts.max_blocking_calls + kThreadsBeyondBlockingCalls;
}

bool SleepThread(SteadyClock::duration d, const std::stop_token& stop) {
  const SteadyClock::time_point deadline = SteadyClock::now() + d;
  if (!stop.stop_possible()) {
    while (SteadyClock::now() < deadline) std::this_thread::sleep_until(deadline);
    return true;
  }
  // The lock guards nothing: the wait that a stop request ends needs one.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (SteadyClock::now() < deadline) {
    if (stop.stop_requested()) return false;
    // The predicate is always false, so only the deadline or a stop request ends this wait; the
    // loop then checks which one it was.
    cv.wait_until(lock, stop, deadline, [] { return false; });
  }
  return true;
}

Runtime::Runtime(RuntimeOptions opts)
    : opts_(std::move(opts)),
      pool_(std::make_unique<detail::Pool>(
          opts_.start_thread, opts_.idle_thread_lifetime,
          [this] {
            const MutexLock lock(mu_);
            // The flag makes the scheduler schedule a retry, since the pool itself never retries
            // on its own.
            backlogged_ = true;
            cv_.NotifyOne();
          },
          PoolThreadLimit(opts_))) {
  Result<std::thread> scheduler = StartSystemThread([this] { SchedulerMain(); });
  if (!scheduler.Ok()) Panic("cannot start the scheduler thread: " + scheduler.Error().Message());
  scheduler_ = std::move(*scheduler);
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Spawn(Task task) {
  Task::Handle h = task.Release();
  h.promise().runtime = this;
  h.promise().executor = this;
  // Counted before resume, because the task may end inside resume and its promise then reports the
  // end.
  ++tasks_;
  h.resume();
}

void Runtime::WakeAt(std::coroutine_handle<> h, SteadyClock::time_point deadline) {
  const MutexLock lock(mu_);
  timers_.push_back({deadline, h});
  std::push_heap(timers_.begin(), timers_.end(), Later);
  // Only a new earliest deadline changes when the scheduler must wake.
  if (timers_.front().h == h) cv_.NotifyOne();
}

void Runtime::Submit(detail::PoolJob* job) { pool_->Submit(job); }

void Runtime::SchedulerMain() {
  constexpr SteadyClock::time_point kNever = SteadyClock::time_point::max();
  SteadyClock::time_point retry_at = kNever;
  std::vector<std::coroutine_handle<>> due;
  const MutexLock lock(mu_);
  while (!stopping_) {
    const SteadyClock::time_point now = SteadyClock::now();
    while (!timers_.empty() && timers_.front().deadline <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), Later);
      due.push_back(timers_.back().h);
      timers_.pop_back();
    }
    if (!due.empty()) {
      // Unlocked, because a resumed coroutine may call WakeAt, which takes mu_.
      mu_.Unlock();
      for (std::coroutine_handle<> h : due) h.resume();
      due.clear();
      mu_.Lock();
      continue;
    }
    if (std::exchange(backlogged_, false))
      retry_at = std::min(retry_at, now + opts_.thread_retry_interval);
    if (retry_at <= now) {
      mu_.Unlock();
      pool_->RetryStart();
      const bool still_waiting = pool_->Backlogged();
      mu_.Lock();
      // A still-waiting backlog retries one interval later; otherwise retries stop until the pool
      // reports a backlog again.
      retry_at = still_waiting ? now + opts_.thread_retry_interval : kNever;
      continue;
    }
    const SteadyClock::time_point wake =
        timers_.empty() ? retry_at : std::min(retry_at, timers_.front().deadline);
    if (wake == kNever)
      cv_.Wait(mu_);
    else
      cv_.WaitUntil(mu_, wake);
    // Whatever woke the scheduler, the loop reads the clock again before it
    // resumes anything.
  }
}

void Runtime::Shutdown() {
  {
    const MutexLock lock(mu_);
    if (std::exchange(shut_down_, true)) return;
    stopping_ = true;
    cv_.NotifyAll();
  }
  // The scheduler is joined before the timers are taken, so no timer is resumed while it is being
  // destroyed.
  scheduler_.join();
  pool_->Drain(opts_.thread_retry_interval);
  pool_->Stop();
  std::vector<Timer> left;
  {
    const MutexLock lock(mu_);
    left.swap(timers_);
  }
  // Coroutines still asleep are destroyed without being resumed.
  for (Timer& t : left) t.h.destroy();
}

Runtime::Stats Runtime::CurrentStats() {
  Stats s{};
  {
    const MutexLock lock(mu_);
    s.sleeping = timers_.size();
  }
  // Each figure is read under its own lock, so together they need not agree at a single instant.
  s.tasks = tasks_.load();
  s.threads = pool_->Threads();
  s.idle_threads = pool_->IdleThreads();
  s.backlog = pool_->Backlog();
  s.thread_start_failures = pool_->StartFailures();
  return s;
}

}  // namespace platform
