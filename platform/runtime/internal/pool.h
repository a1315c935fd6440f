// Internal to the task runtime: the elastic pool of threads that runs the
// tasks' blocking calls (platform/runtime/tasks.h says how it behaves).
//
// A call is handed to an idle thread, else to a new one (up to max_threads,
// when set), else it waits in the backlog for the first thread that
// finishes its job or can be started later. Each pool thread waits on a
// semaphore of its own and is handed its job directly. Threads idle for
// `idle_lifetime` end. Every member may be called from any thread; the
// Runtime owns its pool and stops it before the pool is destroyed.
#pragma once

#ifndef DBSTRESS_RUNTIME_INTERNAL
#error \
    "platform/runtime/internal/pool.h is internal to platform/runtime; outside it use platform/runtime/tasks.h or async.h"
#endif

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/runtime/threads.h"

namespace platform::detail {

class Pool {
 public:
  // `on_backlog` is called (without the pool's lock) whenever a call has
  // been left waiting because no thread could be started.
  // `max_threads`: 0 for no limit; see RuntimeOptions.
  Pool(ThreadStarter start_thread, SteadyClock::duration idle_lifetime,
       std::function<void()> on_backlog, size_t max_threads = 0);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands `job` to an idle thread, else to a new one, else to the backlog.
  void Submit(PoolJob* job) EXCLUDES(mu_);
  // True while calls wait for a thread.
  bool Backlogged() EXCLUDES(mu_);
  // Tries to start a thread for the oldest waiting call.
  void RetryStart() EXCLUDES(mu_);
  // Waits until no call is waiting or running, trying to start a thread
  // every `retry` while calls wait.
  void Drain(SteadyClock::duration retry) EXCLUDES(mu_);
  // Ends all threads: idle ones at once, busy ones after their call.
  // Submit must not be called afterwards.
  void Stop() EXCLUDES(mu_);

  size_t Threads() EXCLUDES(mu_);
  size_t IdleThreads() EXCLUDES(mu_);
  size_t Backlog() EXCLUDES(mu_);
  uint64_t StartFailures() EXCLUDES(mu_);

 private:
  // A pool thread's own wake-up: a submitter hands it a job and posts it,
  // without the pool's lock (pool.cpp).
  struct Worker;
  struct StartOutcome {
    bool started = false;
    bool log_failure = false;  // the first failure of this pool
    Error failure;
  };

  // Starts a thread whose first call is `job`.
  StartOutcome StartLocked(PoolJob* job) REQUIRES(mu_);
  // A thread for the oldest waiting call, if any waits.
  StartOutcome RetryLocked() REQUIRES(mu_);
  static void Report(const StartOutcome& outcome);
  void ThreadMain(PoolJob* first) EXCLUDES(mu_);

  const ThreadStarter start_thread_;
  const size_t max_threads_;
  const SteadyClock::duration idle_lifetime_;
  const std::function<void()> on_backlog_;

  Mutex mu_;
  CondVar changed_;                               // pending_ or live_ went down
  std::vector<Worker*> idle_ GUARDED_BY(mu_);     // most recently idle last
  std::deque<PoolJob*> backlog_ GUARDED_BY(mu_);  // oldest first
  size_t pending_ GUARDED_BY(mu_) = 0;            // calls submitted and not yet finished
  size_t live_ GUARDED_BY(mu_) = 0;               // threads started and not yet ended
  bool stopping_ GUARDED_BY(mu_) = false;
  bool failure_logged_ GUARDED_BY(mu_) = false;
  uint64_t start_failures_ GUARDED_BY(mu_) = 0;
  std::unordered_map<std::thread::id, std::thread> threads_ GUARDED_BY(mu_);
  std::vector<std::thread> exited_ GUARDED_BY(mu_);  // ended, still to be joined
};

}  // namespace platform::detail
