#include "platform/runtime/tasks.h"

#include <semaphore.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "platform/base/log.h"
#include "platform/base/panic.h"

namespace platform {

Task::promise_type::~promise_type() {
  if (runtime != nullptr) runtime->taskEnded();
}

Result<std::thread> StartSystemThread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error(e.code().message());
  }
}

bool SleepThread(SteadyClock::duration d, std::stop_token stop) {
  const SteadyClock::time_point deadline = SteadyClock::now() + d;
  if (!stop.stop_possible()) {
    while (SteadyClock::now() < deadline) std::this_thread::sleep_until(deadline);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  while (SteadyClock::now() < deadline) {
    if (stop.stop_requested()) return false;
    cv.wait_until(lock, stop, deadline, [] { return false; });
  }
  return true;
}

namespace detail {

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

Pool::Pool(ThreadStarter startThread, SteadyClock::duration idleLifetime,
           std::function<void()> onBacklog, size_t maxThreads)
    : startThread_(std::move(startThread)),
      maxThreads_(maxThreads),
      idleLifetime_(idleLifetime),
      onBacklog_(std::move(onBacklog)) {}

Pool::~Pool() { Stop(); }

Pool::StartOutcome Pool::startLocked(PoolJob* job) {
  StartOutcome out;
  Result<std::thread> started = startThread_([this, job] { threadMain(job); });
  if (!started.ok()) {
    ++startFailures_;
    out.failure = started.error();
    out.logFailure = !std::exchange(failureLogged_, true);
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

Pool::StartOutcome Pool::retryLocked() {
  if (backlog_.empty()) return {};
  if (maxThreads_ > 0 && live_ >= maxThreads_) return {};  // a busy thread takes it when done
  PoolJob* job = backlog_.front();
  StartOutcome out = startLocked(job);
  if (out.started) backlog_.pop_front();
  return out;
}

void Pool::report(const StartOutcome& outcome) {
  if (outcome.logFailure)
    Log("[Tasks] cannot start a pool thread:", outcome.failure,
        "- blocking calls wait for the next free thread");
}

void Pool::Submit(PoolJob* job) {
  StartOutcome outcome;
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    ++pending_;
    if (!idle_.empty()) {
      Worker* w = idle_.back();
      idle_.pop_back();
      w->job.store(job, std::memory_order_release);
      lock.unlock();
      w->Post();
      return;
    }
    if (maxThreads_ > 0 && live_ >= maxThreads_) {
      // Every thread is busy: the first to finish its job takes this one
      // (threadMain looks at the backlog before it idles).
      backlog_.push_back(job);
      return;
    }
    outcome = startLocked(job);
    if (!outcome.started) backlog_.push_back(job);
    ended.swap(exited_);
  }
  for (std::thread& t : ended) t.join();
  report(outcome);
  if (!outcome.started && onBacklog_) onBacklog_();
}

bool Pool::Backlogged() {
  std::lock_guard lock(mu_);
  return !backlog_.empty();
}

void Pool::RetryStart() {
  StartOutcome outcome;
  {
    std::lock_guard lock(mu_);
    outcome = retryLocked();
  }
  report(outcome);
}

void Pool::Drain(SteadyClock::duration retry) {
  std::unique_lock lock(mu_);
  while (pending_ > 0) {
    changed_.wait_for(lock, retry);
    if (pending_ > 0 && !backlog_.empty()) {
      StartOutcome outcome = retryLocked();
      lock.unlock();
      report(outcome);
      lock.lock();
    }
  }
}

void Pool::Stop() {
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    for (Worker* w : idle_) w->Post();  // wakes it without a job: it ends
    changed_.wait(lock, [this] { return live_ == 0; });
    ended.swap(exited_);
  }
  for (std::thread& t : ended) t.join();
}

void Pool::threadMain(PoolJob* first) {
  Worker self;
  self.job.store(first, std::memory_order_relaxed);
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    if (PoolJob* job = self.job.exchange(nullptr, std::memory_order_acquire)) {
      job->Run();
      lock.lock();
      if (--pending_ == 0) changed_.notify_all();
    } else {
      lock.lock();
    }
    if (!backlog_.empty()) {
      self.job.store(backlog_.front(), std::memory_order_relaxed);
      backlog_.pop_front();
      lock.unlock();
      continue;
    }
    if (stopping_) break;
    idle_.push_back(&self);
    lock.unlock();
    if (!self.WaitFor(idleLifetime_)) {
      lock.lock();
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) {
        idle_.erase(it);  // idle for its whole lifetime: it ends
        break;
      }
      // A submitter took it off the idle list just now: its job and post
      // are on the way.
      lock.unlock();
      self.Wait();
    }
    if (self.job.load(std::memory_order_acquire) == nullptr) {
      // Woken without a job: the pool is stopping.
      lock.lock();
      auto it = std::find(idle_.begin(), idle_.end(), &self);
      if (it != idle_.end()) idle_.erase(it);
      lock.unlock();
    }
  }
  // mu_ is held here.
  --live_;
  auto it = threads_.find(std::this_thread::get_id());
  exited_.push_back(std::move(it->second));
  threads_.erase(it);
  changed_.notify_all();
}

size_t Pool::threads() {
  std::lock_guard lock(mu_);
  return live_;
}

size_t Pool::idleThreads() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t Pool::backlog() {
  std::lock_guard lock(mu_);
  return backlog_.size();
}

uint64_t Pool::startFailures() {
  std::lock_guard lock(mu_);
  return startFailures_;
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions opts)
    : opts_(std::move(opts)),
      pool_(
          opts_.startThread, opts_.idleThreadLifetime,
          [this] {
            std::lock_guard lock(mu_);
            backlogged_ = true;
            cv_.notify_one();
          },
          opts_.maxThreads) {
  Result<std::thread> scheduler = StartSystemThread([this] { schedulerMain(); });
  if (!scheduler.ok()) Panic("cannot start the scheduler thread: " + scheduler.error().message());
  scheduler_ = std::move(*scheduler);
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Spawn(Task task) {
  Task::Handle h = task.release();
  h.promise().runtime = this;
  h.promise().executor = this;
  ++tasks_;
  h.resume();
}

void Runtime::wakeAt(std::coroutine_handle<> h, SteadyClock::time_point deadline) {
  std::lock_guard lock(mu_);
  timers_.push_back({deadline, h});
  std::push_heap(timers_.begin(), timers_.end(), later);
  // Only a new earliest deadline changes when the scheduler must wake.
  if (timers_.front().h == h) cv_.notify_one();
}

void Runtime::schedulerMain() {
  constexpr SteadyClock::time_point never = SteadyClock::time_point::max();
  SteadyClock::time_point retryAt = never;
  std::vector<std::coroutine_handle<>> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const SteadyClock::time_point now = SteadyClock::now();
    while (!timers_.empty() && timers_.front().deadline <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), later);
      due.push_back(timers_.back().h);
      timers_.pop_back();
    }
    if (!due.empty()) {
      lock.unlock();
      for (std::coroutine_handle<> h : due) h.resume();
      due.clear();
      lock.lock();
      continue;
    }
    if (std::exchange(backlogged_, false))
      retryAt = std::min(retryAt, now + opts_.threadRetryInterval);
    if (retryAt <= now) {
      lock.unlock();
      pool_.RetryStart();
      const bool stillWaiting = pool_.Backlogged();
      lock.lock();
      retryAt = stillWaiting ? now + opts_.threadRetryInterval : never;
      continue;
    }
    const SteadyClock::time_point wake =
        timers_.empty() ? retryAt : std::min(retryAt, timers_.front().deadline);
    if (wake == never)
      cv_.wait(lock);
    else
      cv_.wait_until(lock, wake);
    // Whatever woke the scheduler, the loop reads the clock again before it
    // resumes anything.
  }
}

void Runtime::Shutdown() {
  {
    std::lock_guard lock(mu_);
    if (std::exchange(shutDown_, true)) return;
    stopping_ = true;
    cv_.notify_all();
  }
  scheduler_.join();
  pool_.Drain(opts_.threadRetryInterval);
  pool_.Stop();
  std::vector<Timer> left;
  {
    std::lock_guard lock(mu_);
    left.swap(timers_);
  }
  for (Timer& t : left) t.h.destroy();
}

Runtime::Stats Runtime::stats() {
  Stats s{};
  {
    std::lock_guard lock(mu_);
    s.sleeping = timers_.size();
  }
  s.tasks = tasks_.load();
  s.threads = pool_.threads();
  s.idleThreads = pool_.idleThreads();
  s.backlog = pool_.backlog();
  s.threadStartFailures = pool_.startFailures();
  return s;
}

}  // namespace platform
