// Counting the process's threads, for tests that check how many a piece of
// code starts.
#pragma once

#include <cstddef>
#include <filesystem>
#include <thread>

namespace testsupport {

inline size_t ProcessThreads() {
  // ThreadSanitizer's runtime starts a thread of its own along with the
  // process's first one: have that happen before the first reading, so that
  // every reading counts it alike.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

}  // namespace testsupport
