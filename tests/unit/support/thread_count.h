// Counting the process's threads, for tests that check how many a piece of
// code starts.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <thread>

namespace testing_support {

inline size_t ProcessThreads() {
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // process's first one: have that happen before the first reading, so that
  // every reading counts it alike.
  static const bool kWarmed = [] {
    pid_t tid = 0;
    std::thread([&tid] { tid = gettid(); }).join();
    // Gone from the list a moment after the join (see below).
    const std::filesystem::path task = "/proc/self/task/" + std::to_string(tid);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
    while (std::filesystem::exists(task) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
  }();
  (void)kWarmed;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it is at most `at_most`, or the last one read after
// `within`: a thread that join() has returned for leaves /proc/self/task a
// moment later (the kernel wakes the joiner before it removes the task).
inline size_t ProcessThreadsSettledTo(
    size_t at_most, std::chrono::milliseconds within = std::chrono::milliseconds(1000)) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  size_t n = ProcessThreads();
  while (n > at_most && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = ProcessThreads();
  }
  return n;
}

}  // namespace testing_support
