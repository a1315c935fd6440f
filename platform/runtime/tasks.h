// Light tasks: coroutines that sleep on one scheduler thread and make their
// blocking calls on an elastic pool of threads.
//
// A task is a C++20 coroutine returning Task. It is started with
// Runtime::Spawn and then suspends itself in one of these ways:
//
//   co_await platform::Sleep(d);           // for at least d, never less
//   auto r = co_await platform::RunBlocking(fn);   // fn() on a pool thread
//   auto r = co_await someAsync(...);      // a nested operation (async.h)
//
// While asleep a task is its coroutine frame and one entry in the timer
// heap; it holds no thread. The scheduler thread wakes a task once the
// monotonic clock (steady_clock) has reached the end of its sleep, reading
// the clock again after every wake-up, and resumes it; the task then runs on
// the scheduler thread up to its next suspension, so what it does between a
// sleep and a blocking call must be short.
//
// A blocking call is handed to an idle pool thread, or to a new one when none
// is idle (up to RuntimeOptions.max_threads, when set; beyond it, to the first
// thread that finishes its job), so that it never waits for another task's
// blocking call when the bound leaves room for every call that blocks (each
// pool thread waits on a semaphore of its own and is handed its job
// directly). The task is resumed on that pool thread when the call returns,
// and runs there up to its next suspension. Pool threads that stay idle for
// `idle_thread_lifetime` end. When a thread cannot be started (a system
// limit), the call waits for the next thread that becomes free (or that can
// be started later) and standard error says so once per runtime.
//
// Tasks may be resumed on any of these threads; the runtime's locks order
// everything a task did before a suspension before what it does after it.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/base/result.h"
#include "platform/runtime/threads.h"

namespace platform {

class Runtime;

namespace detail {

// Where a coroutine's blocking calls run: the runtime's pool, or the thread
// of a synchronous wait (platform/runtime/async.h).
class Executor {
 public:
  // Runs job->Run() later on a thread of the executor's (the runtime's pool
  // never makes it wait for another job).
  virtual void Submit(PoolJob* job) = 0;

 protected:
  ~Executor() = default;
};

// What every coroutine of this runtime carries: its executor, set before it
// first runs.
struct PromiseBase {
  Executor* executor = nullptr;
};

template <class P>
concept RuntimePromise = std::is_base_of_v<PromiseBase, P>;

}  // namespace detail

// The coroutine type of a task. Owns the coroutine until it is spawned.
class Task {
 public:
  struct promise_type : detail::PromiseBase {
    Runtime* runtime = nullptr;  // set by Runtime::Spawn

    ~promise_type();
    Task get_return_object() noexcept {
      return Task(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

 private:
  friend class Runtime;
  explicit Task(Handle h) : h_(h) {}
  Handle Release() { return std::exchange(h_, {}); }
  Handle h_;
};

struct RuntimeOptions {
  // How long a pool thread stays without work before it ends.
  SteadyClock::duration idle_thread_lifetime = std::chrono::seconds(30);
  // How often to try again to start a pool thread while blocking calls wait
  // and the pool has no thread at all.
  SteadyClock::duration thread_retry_interval = std::chrono::milliseconds(100);
  // Starts the pool's threads (not the scheduler's).
  ThreadStarter start_thread = StartSystemThread;
  // At most this many pool threads (0: no limit). A call submitted while
  // every one of them is busy waits for the first that finishes its job.
  size_t max_threads = 0;
  // The most blocking calls under way at once, where something else bounds
  // them (each holds one of P connection slots for its whole call); 0: no
  // such bound. Unless max_threads is set, the pool then keeps at most P
  // plus kThreadsBeyondBlockingCalls threads, so that no call waits for
  // another one's blocking part. Without a bound, every slot handed over as
  // a call ends starts a thread: the ending call's thread is still busy
  // returning when the waiter it admitted submits its own call, so a queue
  // that drains with all P calls ending at once briefly needs 2 P threads,
  // which then idle for idle_thread_lifetime.
  size_t max_blocking_calls = 0;
};

// Pool threads beyond max_blocking_calls: for the short work a task does on
// a pool thread around its blocking call (handing its slot on, a log line,
// the way to its next suspension).
inline constexpr size_t kThreadsBeyondBlockingCalls = 4;

// The pool's thread limit that `opts` make (0: none): max_threads when set,
// else max_blocking_calls plus kThreadsBeyondBlockingCalls when that is set
// and fits, else none.
size_t PoolThreadLimit(const RuntimeOptions& opts);

namespace detail {

// The elastic pool of threads for blocking calls
// (platform/runtime/internal/pool.h).
class Pool;

}  // namespace detail

// The scheduler thread, the timer heap and the pool.
class Runtime final : public detail::Executor {
 public:
  explicit Runtime(RuntimeOptions opts = {});
  // Shutdown().
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs `task` on the calling thread up to its first suspension.
  void Spawn(Task task);

  // Stops waking tasks, waits for the blocking calls in progress (and for
  // their tasks to suspend again), ends the pool's threads and destroys every
  // task that is still suspended. Idempotent.
  void Shutdown() EXCLUDES(mu_);

  struct Stats {
    size_t tasks;         // spawned and not yet ended or destroyed
    size_t sleeping;      // in the timer heap
    size_t threads;       // pool threads alive
    size_t idle_threads;  // of which waiting for work
    size_t backlog;       // blocking calls waiting for a thread
    uint64_t thread_start_failures;
  };
  Stats CurrentStats() EXCLUDES(mu_);

 private:
  // The awaitables' and the tasks' own ways in.
  friend class Sleep;
  friend struct Task::promise_type;
  void WakeAt(std::coroutine_handle<> h, SteadyClock::time_point deadline) EXCLUDES(mu_);
  void TaskEnded() { --tasks_; }
  void Submit(detail::PoolJob* job) override;

  struct Timer {
    SteadyClock::time_point deadline;
    std::coroutine_handle<> h;
  };
  static bool Later(const Timer& a, const Timer& b) { return a.deadline > b.deadline; }
  void SchedulerMain() EXCLUDES(mu_);

  const RuntimeOptions opts_;
  Mutex mu_;
  CondVar cv_;
  std::vector<Timer> timers_ GUARDED_BY(mu_);  // min-heap on deadline
  bool stopping_ GUARDED_BY(mu_) = false;
  bool backlogged_ GUARDED_BY(mu_) = false;  // the pool could not start a thread
  bool shut_down_ GUARDED_BY(mu_) = false;
  std::atomic<size_t> tasks_{0};
  std::unique_ptr<detail::Pool> pool_;
  std::thread scheduler_;
};

// Suspends the task for at least `d`, measured from the suspension on the
// monotonic clock. A duration of zero or less does not suspend.
class Sleep {
 public:
  explicit Sleep(SteadyClock::duration d) : d_(d) {}
  bool await_ready() const noexcept { return d_ <= SteadyClock::duration::zero(); }
  void await_suspend(Task::Handle h) const {
    h.promise().runtime->WakeAt(h, SteadyClock::now() + d_);
  }
  void await_resume() const noexcept {}

 private:
  SteadyClock::duration d_;
};

// Runs fn() on a thread of the awaiting coroutine's executor (a pool thread
// of the runtime) and resumes the coroutine there with its result.
template <class F>
class RunBlocking final : private detail::PoolJob {
 public:
  using Result = std::invoke_result_t<F&>;

  explicit RunBlocking(F fn) : fn_(std::move(fn)) {}
  bool await_ready() const noexcept { return false; }
  template <detail::RuntimePromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    h_ = h;
    h.promise().executor->Submit(this);  // may resume the coroutine at once elsewhere
  }
  Result await_resume() {
    if constexpr (!std::is_void_v<Result>) return std::move(*result_);
  }

 private:
  void Run() override {
    if constexpr (std::is_void_v<Result>)
      fn_();
    else
      result_.emplace(fn_());
    h_.resume();  // `this` lives in the frame: not touched after this
  }

  struct NoResult {};
  F fn_;
  std::optional<std::conditional_t<std::is_void_v<Result>, NoResult, Result>> result_;
  std::coroutine_handle<> h_;
};

// Sleeps the calling thread for at least `d` on the monotonic clock. Ends
// early only when `stop` is requested; returns false then.
bool SleepThread(SteadyClock::duration d, const std::stop_token& stop = {});

}  // namespace platform
