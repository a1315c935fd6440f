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
  if (runtime != nullptr) runtime->TaskEnded();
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
    if (max_threads_ > 0 && live_ >= max_threads_) {
      // Every thread is busy: the first to finish its job takes this one
      // (threadMain looks at the backlog before it idles).
      backlog_.push_back(job);
      return;
    }
    outcome = StartLocked(job);
    if (!outcome.started) backlog_.push_back(job);
    ended.swap(exited_);
  }
  for (std::thread& t : ended) t.join();
  Report(outcome);
  if (!outcome.started && on_backlog_) on_backlog_();
}

bool Pool::Backlogged() {
  std::lock_guard lock(mu_);
  return !backlog_.empty();
}

void Pool::RetryStart() {
  StartOutcome outcome;
  {
    std::lock_guard lock(mu_);
    outcome = RetryLocked();
  }
  Report(outcome);
}

void Pool::Drain(SteadyClock::duration retry) {
  std::unique_lock lock(mu_);
  while (pending_ > 0) {
    changed_.wait_for(lock, retry);
    if (pending_ > 0 && !backlog_.empty()) {
      StartOutcome outcome = RetryLocked();
      lock.unlock();
      Report(outcome);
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

void Pool::ThreadMain(PoolJob* first) {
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
    if (!self.WaitFor(idle_lifetime_)) {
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

size_t Pool::Threads() {
  std::lock_guard lock(mu_);
  return live_;
}

size_t Pool::IdleThreads() {
  std::lock_guard lock(mu_);
  return idle_.size();
}

size_t Pool::Backlog() {
  std::lock_guard lock(mu_);
  return backlog_.size();
}

uint64_t Pool::StartFailures() {
  std::lock_guard lock(mu_);
  return start_failures_;
}

}  // namespace detail

Runtime::Runtime(RuntimeOptions opts)
    : opts_(std::move(opts)),
      pool_(
          opts_.start_thread, opts_.idle_thread_lifetime,
          [this] {
            std::lock_guard lock(mu_);
            backlogged_ = true;
            cv_.notify_one();
          },
          opts_.max_threads) {
  Result<std::thread> scheduler = StartSystemThread([this] { SchedulerMain(); });
  if (!scheduler.Ok()) Panic("cannot start the scheduler thread: " + scheduler.Error().Message());
  scheduler_ = std::move(*scheduler);
}

Runtime::~Runtime() { Shutdown(); }

void Runtime::Spawn(Task task) {
  Task::Handle h = task.Release();
  h.promise().runtime = this;
  h.promise().executor = this;
  ++tasks_;
  h.resume();
}

void Runtime::WakeAt(std::coroutine_handle<> h, SteadyClock::time_point deadline) {
  std::lock_guard lock(mu_);
  timers_.push_back({deadline, h});
  std::push_heap(timers_.begin(), timers_.end(), Later);
  // Only a new earliest deadline changes when the scheduler must wake.
  if (timers_.front().h == h) cv_.notify_one();
}

void Runtime::SchedulerMain() {
  constexpr SteadyClock::time_point kNever = SteadyClock::time_point::max();
  SteadyClock::time_point retry_at = kNever;
  std::vector<std::coroutine_handle<>> due;
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const SteadyClock::time_point now = SteadyClock::now();
    while (!timers_.empty() && timers_.front().deadline <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), Later);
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
      retry_at = std::min(retry_at, now + opts_.thread_retry_interval);
    if (retry_at <= now) {
      lock.unlock();
      pool_.RetryStart();
      const bool still_waiting = pool_.Backlogged();
      lock.lock();
      retry_at = still_waiting ? now + opts_.thread_retry_interval : kNever;
      continue;
    }
    const SteadyClock::time_point wake =
        timers_.empty() ? retry_at : std::min(retry_at, timers_.front().deadline);
    if (wake == kNever)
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
    if (std::exchange(shut_down_, true)) return;
    stopping_ = true;
    cv_.notify_all();
  }
  scheduler_.join();
  pool_.Drain(opts_.thread_retry_interval);
  pool_.Stop();
  std::vector<Timer> left;
  {
    std::lock_guard lock(mu_);
    left.swap(timers_);
  }
  for (Timer& t : left) t.h.destroy();
}

Runtime::Stats Runtime::CurrentStats() {
  Stats s{};
  {
    std::lock_guard lock(mu_);
    s.sleeping = timers_.size();
  }
  s.tasks = tasks_.load();
  s.threads = pool_.Threads();
  s.idle_threads = pool_.IdleThreads();
  s.backlog = pool_.Backlog();
  s.thread_start_failures = pool_.StartFailures();
  return s;
}

}  // namespace platform
