#include "platform/runtime/internal/pool.h"

#include <semaphore.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "platform/base/log.h"

namespace platform::detail {

// Each pool thread waits on a semaphore of its own: a submitter picks an idle
// thread under the pool's lock, gives it the job, and posts the semaphore
// after the lock is released, so the woken thread starts the job at once,
// without taking the lock first.
struct Pool::Worker {
  Worker() { sem_init(&ready, 0, 0); }
  ~Worker() { sem_destroy(&ready); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void Post() { sem_post(&ready); }
  void Wait() {
    while (sem_wait(&ready) != 0 && errno == EINTR) {
    }
  }
  // False when `d` passed first.
  bool WaitFor(SteadyClock::duration d) {
    struct timespec until {};
    clock_gettime(CLOCK_MONOTONIC, &until);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    until.tv_sec += static_cast<time_t>(ns / 1000000000);
    until.tv_nsec += static_cast<long>(ns % 1000000000);
    if (until.tv_nsec >= 1000000000) {
      ++until.tv_sec;
      until.tv_nsec -= 1000000000;
    }
    for (;;) {
      if (sem_clockwait(&ready, CLOCK_MONOTONIC, &until) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

  sem_t ready;
  // Written before Post, read after the wait. The semaphore orders the two;
  // the atomic says so to tools that do not see through every semaphore call
  // (ThreadSanitizer and sem_clockwait), at no cost on the usual targets.
  std::atomic<PoolJob*> job{nullptr};
};

Pool::Pool(ThreadStarter start_thread, SteadyClock::duration idle_lifetime,
           std::function<void()> on_backlog, size_t max_threads)
    : start_thread_(std::move(start_thread)),
      max_threads_(max_threads),
      idle_lifetime_(idle_lifetime),
      on_backlog_(std::move(on_backlog)) {}

Pool::~Pool() { Stop(); }

Pool::StartOutcome Pool::StartLocked(PoolJob* job) {
  StartOutcome out;
  Result<std::thread> started = start_thread_([this, job] { ThreadMain(job); });
  if (!started.Ok()) {
    ++start_failures_;
    out.failure = started.Error();
    out.log_failure = !std::exchange(failure_logged_, true);
    return out;
  }
  // The new thread waits for mu_, held here, before it does anything, so its
  // handle is in place before it can look for it.
  ++live_;
  const std::thread::id id = started->get_id();
  threads_.emplace(id, std::move(*started));
  out.started = true;
  return out;
}

Pool::StartOutcome Pool::RetryLocked() {
  if (backlog_.empty()) return {};
  if (max_threads_ > 0 && live_ >= max_threads_) return {};  // a busy thread takes it when done
  PoolJob* job = backlog_.front();
  StartOutcome out = StartLocked(job);
  if (out.started) backlog_.pop_front();
  return out;
}

void Pool::Report(const StartOutcome& outcome) {
  if (outcome.log_failure)
    Log("[Tasks] cannot start a pool thread:", outcome.failure,
        "- blocking calls wait for the next free thread");
}

void Pool::Submit(PoolJob* job) {
  StartOutcome outcome;
  std::vector<std::thread> ended;
  mu_.Lock();
  ++pending_;
  if (!idle_.empty()) {
    Worker* w = idle_.back();
    idle_.pop_back();
    w->job.store(job, std::memory_order_release);
    mu_.Unlock();
    w->Post();
    return;
  }
  if (max_threads_ > 0 && live_ >= max_threads_) {
    // Every thread is busy: the first to finish its job takes this one
    // (ThreadMain looks at the backlog before it idles).
    backlog_.push_back(job);
    mu_.Unlock();
    return;
  }
  outcome = StartLocked(job);
  if (!outcome.started) backlog_.push_back(job);
  ended.swap(exited_);
  mu_.Unlock();
  for (std::thread& t : ended) t.join();
  Report(outcome);
  if (!outcome.started && on_backlog_) on_backlog_();
}

bool Pool::Backlogged() {
  const MutexLock lock(mu_);
  return !backlog_.empty();
}

void Pool::RetryStart() {
  StartOutcome outcome;
  {
    const MutexLock lock(mu_);
    outcome = RetryLocked();
  }
  Report(outcome);
}

void Pool::Drain(SteadyClock::duration retry) {
  mu_.Lock();
  while (pending_ > 0) {
    changed_.WaitFor(mu_, retry);
    if (pending_ > 0 && !backlog_.empty()) {
      const StartOutcome outcome = RetryLocked();
      mu_.Unlock();
      Report(outcome);
      mu_.Lock();
    }
  }
  mu_.Unlock();
}

void Pool::Stop() {
  std::vector<std::thread> ended;
  {
    const MutexLock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->Post();  // wakes it without a job: it ends
    while (live_ != 0) changed_.Wait(mu_);
    ended.swap(exited_);
  }
  for (std::thread& t : ended) t.join();
}

void Pool::ThreadMain(PoolJob* first) {
  Worker self;
  self.job.store(first, std::memory_order_relaxed);
  // mu_ is not held at the top of each round; every way out of the loop
  // holds it.
  for (;;) {
    if (PoolJob* job = self.job.exchange(nullptr, std::memory_order_acquire)) {
      job->Run();
      mu_.Lock();
      if (--pending_ == 0) changed_.NotifyAll();
    } else {
      mu_.Lock();
    }
    if (!backlog_.empty()) {
      self.job.store(backlog_.front(), std::memory_order_relaxed);
      backlog_.pop_front();
      mu_.Unlock();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&self);
    mu_.Unlock();
    if (!self.WaitFor(idle_lifetime_)) {
      mu_.Lock();
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {
        idle_.erase(it);  // idle for its whole lifetime: it ends
        break;
      }
      // A submitter took it off the idle list just now: its job and post
      // are on the way.
      mu_.Unlock();
      self.Wait();
    }
    if (self.job.load(std::memory_order_acquire) == nullptr) {
      // Woken without a job: the pool is stopping.
      const MutexLock lock(mu_);
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) idle_.erase(it);
    }
  }
  --live_;
  auto it = threads_.find(std::this_thread::get_id());
  exited_.push_back(std::move(it->second));
  threads_.erase(it);
  changed_.NotifyAll();
  mu_.Unlock();
}

size_t Pool::Threads() {
  const MutexLock lock(mu_);
  return live_;
}

size_t Pool::IdleThreads() {
  const MutexLock lock(mu_);
  return idle_.size();
}

size_t Pool::Backlog() {
  const MutexLock lock(mu_);
  return backlog_.size();
}

uint64_t Pool::StartFailures() {
  const MutexLock lock(mu_);
  return start_failures_;
}

}  // namespace platform::detail
