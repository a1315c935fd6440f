#include "stress.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "acks_start.h"
#include "db/dboperator.h"
#include "metrics_start.h"
#include "platform/base/log.h"
#include "platform/base/panic.h"
#include "platform/base/process.h"
#include "run_metrics.h"

void Orvell() {
  platform::PrepareLongRun();
  if (!db::Init("./db.json", db::DB_MongoDB)) platform::Panic("db init fail");
  if (!ServeMetrics()) platform::Panic("metrics init fail");
  if (!RecordAcks(kStressWorkers)) platform::Panic("acks init fail");
  doDbSetTestFunc();
}

std::vector<uint8_t> newUserData(size_t size) { return std::vector<uint8_t>(size, kPayloadByte); }

namespace {

platform::Async<platform::Error> RunOnPoolThread(const BlockingWrite& write,
                                                 std::string_view collection, int64_t instance,
                                                 std::span<const uint8_t> data) {
  co_return co_await platform::RunBlocking([&] { return write(collection, instance, data); });
}

}  // namespace

StressWrite OnPoolThread(BlockingWrite write) {
  auto shared = std::make_shared<const BlockingWrite>(std::move(write));
  return [shared](std::string_view collection, int64_t instance, std::span<const uint8_t> data) {
    return RunOnPoolThread(*shared, collection, instance, data);
  };
}

platform::Task dbTestFunc(uint64_t uid, const StressPlan& plan) {
  const std::vector<uint8_t> payload = newUserData(plan.payload_size);
  const int64_t instance = static_cast<int64_t>(uid);
  if (plan.on_start) plan.on_start(uid);
  for (;;) {
    const auto sleep_start = platform::SteadyClock::now();
    co_await platform::Sleep(plan.sleep);
    ProcessRunMetrics().SleepEnded(plan.sleep, platform::SteadyClock::now() - sleep_start);
    platform::Error err;
    if (!plan.write)
      err = co_await db::MongoSetKvTable(kStressTable, instance, payload);
    else
      err = co_await plan.write(kStressTable, instance, payload);
    if (err) platform::Println("set fail:", uid);
  }
}

namespace {

// The runtime's options for `plan`: as many of the database layer's writes
// block at once as it lets (unless the plan says otherwise).
platform::RuntimeOptions RuntimeOptionsFor(const StressPlan& plan) {
  platform::RuntimeOptions opts = plan.runtime;
  if (!plan.write && opts.max_blocking_calls == 0)
    opts.max_blocking_calls = db::MaxBlockingWrites();
  return opts;
}

}  // namespace

void RunStress(const StressPlan& plan, const std::stop_token& stop) {
  platform::Runtime runtime(RuntimeOptionsFor(plan));
  RunMetrics& metrics = ProcessRunMetrics();
  const platform::metrics::GaugeFunction::Feed pool_threads = metrics.pool_threads.FeedFrom(
      [&runtime] { return static_cast<int64_t>(runtime.CurrentStats().threads); });
  metrics.workers_target.Set(static_cast<int64_t>(plan.workers));
  uint64_t start_count = 0;
  for (uint64_t i = 0; i < plan.workers; ++i) {
    ++start_count;
    runtime.Spawn(dbTestFunc(i, plan));
    metrics.workers_started.Add(1);
    if (!platform::SleepThread(plan.pause, stop)) break;
  }
  // Wait until the start count is back at zero. No worker ever ends, so
  // nothing lowers it: this lasts until `stop`, which the binary never
  // requests.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [&] { return start_count == 0; });
}

void doDbSetTestFunc() {
  RunStress(StressPlan{}, std::stop_token{});
  for (;;) platform::SleepThread(std::chrono::hours(24));  // not reached
}
