// The stress harness: the entry's run function and the workers that make
// the load.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/runtime/async.h"
#include "platform/runtime/tasks.h"

// The load of the binary.
inline constexpr uint64_t kStressWorkers = 8000;
inline constexpr std::chrono::milliseconds kLaunchPause{100};  // after each start, the last too
inline constexpr std::chrono::seconds kWriteSleep{60};         // before each write
inline constexpr size_t kPayloadSize = 18000;
inline constexpr uint8_t kPayloadByte = 0x61;  // 'a'
inline constexpr std::string_view kStressTable = "stress_table_test";

// One record write: collection, instance, data; awaited by the worker.
using StressWrite = std::function<platform::Async<platform::Error>(std::string_view, int64_t,
                                                                   std::span<const uint8_t>)>;

// A record write that blocks its thread until it is done.
using BlockingWrite =
    std::function<platform::Error(std::string_view, int64_t, std::span<const uint8_t>)>;

// A StressWrite that makes the blocking call `write` on a pool thread.
StressWrite OnPoolThread(BlockingWrite write);

// What a stress run does. The defaults are the binary's load; tests and
// benchmarks run smaller plans.
struct StressPlan {
  uint64_t workers = kStressWorkers;
  platform::SteadyClock::duration pause = kLaunchPause;
  platform::SteadyClock::duration sleep = kWriteSleep;
  size_t payload_size = kPayloadSize;
  StressWrite write;  // empty: db::MongoSetKvTable
  // Called by each worker once its payload is ready, before its first sleep.
  std::function<void(uint64_t uid)> on_start;
  platform::RuntimeOptions runtime;
};

// Brings the database layer up from ./db.json, then the metrics endpoint and
// the record of acknowledged writes that it asks for, then runs the load for
// ever; ends the process with "db init fail", "metrics init fail" or "acks
// init fail" when a step of start-up fails.
void Orvell();

// Starts the workers one after another and then waits for ever.
[[noreturn]] void doDbSetTestFunc();

// The launcher with `plan`: starts plan.workers workers, pausing plan.pause
// after each start, then waits. Returns only once `stop` is requested, after
// the writes in progress have ended and every worker has been destroyed.
void RunStress(const StressPlan& plan, const std::stop_token& stop);

// The body of worker `uid`: builds its payload, then for ever sleeps and
// writes it. `plan` outlives the worker.
platform::Task dbTestFunc(uint64_t uid, const StressPlan& plan);

// A fresh payload: `size` bytes of 'a'.
std::vector<uint8_t> newUserData(size_t size = kPayloadSize);
