// The runtime's threads, below the tasks (platform/runtime/tasks.h) and its
// pool (internal/pool.h) alike: how a thread is started (ThreadStarter, and
// StartSystemThread, the one over std::thread) and the blocking call a pool
// thread runs (detail::PoolJob). A starter may be called from any thread;
// a PoolJob lives in its awaiting task's coroutine frame and runs once, on
// the pool thread that took it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "platform/base/result.h"

namespace platform {

using SteadyClock = std::chrono::steady_clock;

// Starts a thread that runs `body`: the thread, or the error that says why
// there is none (then `body` has not run).
using ThreadStarter = std::function<Result<std::thread>(std::function<void()> body)>;

// std::thread, with its failure (std::system_error) returned as an error.
Result<std::thread> StartSystemThread(std::function<void()> body);

namespace detail {

// A blocking call waiting for, or running on, a pool thread. Lives in the
// awaiting task's coroutine frame.
struct PoolJob {
  // Makes the call and resumes its task; the job is gone once it returns.
  virtual void Run() = 0;

 protected:
  ~PoolJob() = default;
};

}  // namespace detail
}  // namespace platform
