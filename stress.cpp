#include "stress.h"

#include <condition_variable>
#include <mutex>

#include "db/dboperator.h"
#include "platform/log.h"
#include "platform/metrics.h"
#include "platform/panic.h"
#include "platform/process.h"

void Orvell() {
  platform::PrepareLongRun();
  if (!db::Init("./db.json", db::DB_MongoDB)) platform::Panic("db init fail");
  if (!db::ServeMetrics()) platform::Panic("metrics init fail");
  doDbSetTestFunc();
}

std::vector<uint8_t> newUserData(size_t size) { return std::vector<uint8_t>(size, kPayloadByte); }

platform::Task dbTestFunc(uint64_t uid, const StressPlan& plan) {
  const std::vector<uint8_t> payload = newUserData(plan.payloadSize);
  if (plan.onStart) plan.onStart(uid);
  for (;;) {
    const auto sleepStart = platform::SteadyClock::now();
    co_await platform::Sleep(plan.sleep);
    platform::metrics::SleepEnded(sleepStart, plan.sleep);
    // A write that has to wait for a connection waits in the client's queue
    // without a thread, and takes one of the pool only once admitted.
    platform::metrics::SlotWait slotWait(!plan.write && db::dbConf->MongoDBCfg && db::dbConf->MongoDBCfg->MaxPoolSize > 0);
    const platform::Error err = co_await platform::RunBlocking(
        [&] {
          slotWait.End();
          const std::span<const uint8_t> data(payload);
          if (plan.write) return plan.write(kStressTable, static_cast<int64_t>(uid), data);
          db::WriteSlot slot;
          return db::MongoSetKvTable(kStressTable, static_cast<int64_t>(uid), data);
        },
        plan.write ? nullptr : db::AwaitWriteSlot);
    if (err) platform::Println("set fail:", uid);
  }
}

void runStress(const StressPlan& plan, std::stop_token stop) {
  platform::Runtime runtime(plan.runtime);
  const platform::metrics::PoolThreadsSource poolThreads([&runtime] { return runtime.stats().threads; });
  platform::metrics::WorkersTarget(plan.workers);
  uint64_t startCount = 0;
  for (uint64_t i = 0; i < plan.workers; ++i) {
    ++startCount;
    runtime.Spawn(dbTestFunc(i, plan));
    platform::metrics::WorkerStarted();
    if (!platform::SleepThread(plan.pause, stop)) break;
  }
  // Wait until the start count is back at zero. No worker ever ends, so
  // nothing lowers it: this lasts until `stop`, which the binary never
  // requests.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait(lock, stop, [&] { return startCount == 0; });
}

void doDbSetTestFunc() {
  runStress(StressPlan{}, std::stop_token{});
  for (;;) platform::SleepThread(std::chrono::hours(24));  // not reached
}
