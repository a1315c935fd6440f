// Nested operations of a light task: an Async<T> is a coroutine that a task
// (or another Async) awaits for its result, and that runs its blocking calls
// on the awaiting task's executor.
//
//   platform::Async<Error> Write(...) {
//     ... prepare, on the thread that awaits ...
//     Slot s = co_await platform::Delivered<Slot>(start);  // holds no thread
//     co_return co_await platform::RunBlocking(...);       // on a pool thread
//   }
//   Error err = co_await Write(...);        // inside a Task or an Async
//   Error err = platform::BlockOn(Write(...));  // from a plain thread
//
// An Async does nothing until it is awaited; it then runs on the awaiting
// thread up to its first suspension, and resumes its awaiter on whatever
// thread it ends on. The Async object owns the coroutine and must outlive the
// await (as the temporary of a co_await expression does). What it refers to
// (its arguments by reference) must live until the await ends.
#pragma once

#include <atomic>
#include <coroutine>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "platform/base/mutex.h"
#include "platform/runtime/tasks.h"

namespace platform {

template <class T>
class [[nodiscard]] Async {
 public:
  struct promise_type : detail::PromiseBase {
    std::coroutine_handle<> continuation;
    std::optional<T> value;

    Async get_return_object() noexcept {
      return Async(std::coroutine_handle<promise_type>::from_promise(*this));
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      std::coroutine_handle<> await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        return h.promise().continuation;
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    template <class U>
    void return_value(U&& v) {
      value.emplace(std::forward<U>(v));
    }
    void unhandled_exception() noexcept { std::terminate(); }
  };
  using Handle = std::coroutine_handle<promise_type>;

  Async(Async&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Async& operator=(Async&&) = delete;
  ~Async() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return false; }
  template <detail::RuntimePromise P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) noexcept {
    h_.promise().executor = awaiter.promise().executor;
    h_.promise().continuation = awaiter;
    return h_;
  }
  T await_resume() { return std::move(*h_.promise().value); }

 private:
  explicit Async(Handle h) : h_(h) {}
  Handle h_;
};

// Suspends until `start(deliver)` has handed over a value by calling
// deliver(T) exactly once: at once inside `start` (then the coroutine goes on
// without suspending), or later on any thread (then it resumes there; the
// deliverer must expect to run the coroutine up to its next suspension).
template <class T, class Start>
class Delivered {
 public:
  explicit Delivered(Start start) : start_(std::move(start)) {}
  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> h) {
    h_ = h;
    start_([this](T v) {
      value_.emplace(std::move(v));
      // The second of the two sides resumes the coroutine.
      if (second_.exchange(true, std::memory_order_acq_rel)) h_.resume();
    });
    return !second_.exchange(true, std::memory_order_acq_rel);
  }
  T await_resume() { return std::move(*value_); }

 private:
  Start start_;
  std::coroutine_handle<> h_;
  std::optional<T> value_;
  std::atomic<bool> second_{false};
};

template <class T, class Start>
Delivered<T, Start> Deliver(Start start) {
  return Delivered<T, Start>(std::move(start));
}

namespace detail {

// The executor of a synchronous wait: the waiting thread runs the blocking
// calls itself, one after another, until the operation has ended.
class WaitingThread final : public Executor {
 public:
  void Submit(PoolJob* job) override EXCLUDES(mu_) {
    const MutexLock lock(mu_);
    jobs_.push_back(job);
    cv_.NotifyOne();
  }
  void Finish() EXCLUDES(mu_) {
    const MutexLock lock(mu_);
    done_ = true;
    cv_.NotifyOne();
  }
  void RunUntilFinished() EXCLUDES(mu_) {
    const MutexLock lock(mu_);
    for (;;) {
      while (!done_ && jobs_.empty()) cv_.Wait(mu_);
      if (jobs_.empty()) return;
      PoolJob* job = jobs_.front();
      jobs_.pop_front();
      mu_.Unlock();
      job->Run();
      mu_.Lock();
    }
  }

 private:
  Mutex mu_;
  CondVar cv_;
  std::deque<PoolJob*> jobs_ GUARDED_BY(mu_);
  bool done_ GUARDED_BY(mu_) = false;
};

// The root of a synchronous wait: awaits the operation, then tells the
// waiting thread, once suspended for good.
struct WaitRoot {
  struct promise_type : PromiseBase {
    WaitingThread* waiter = nullptr;
    WaitRoot get_return_object() noexcept {
      return WaitRoot{std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() noexcept { return {}; }
    struct Final {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
        h.promise().waiter->Finish();
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
  std::coroutine_handle<promise_type> handle;
};

template <class T>
WaitRoot AwaitInto(Async<T> op, std::optional<T>* out) {
  out->emplace(co_await std::move(op));
}

}  // namespace detail

// Runs `op` to its end from a thread that is not a task, which makes its
// blocking calls itself, and returns its result.
template <class T>
T BlockOn(Async<T> op) {
  detail::WaitingThread waiter;
  std::optional<T> result;
  detail::WaitRoot root = detail::AwaitInto(std::move(op), &result);
  root.handle.promise().executor = &waiter;
  root.handle.promise().waiter = &waiter;
  root.handle.resume();
  waiter.RunUntilFinished();
  root.handle.destroy();
  return std::move(*result);
}

}  // namespace platform
