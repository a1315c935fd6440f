// A test driver for the record write: brings the database layer up from
// ./db.json in the current directory, as the program does (with the record
// of acknowledged writes that db.json asks for), then makes the
// given writes through MongoSetKvTable and exits 0 when all succeeded, 1 when
// one failed, 2 when start-up failed.
//
//   write_probe INSTANCE[,INSTANCE...] [PAYLOAD_BYTES] [ROUNDS] [PAUSE_MS]
//
// With --stress it runs the launcher and workers with a smaller plan for
// SECONDS, then exits 0 (2 when start-up failed). LINGER_S > 0 keeps the
// process (and a metrics endpoint that db.json turned on) for that long
// after the last write has ended:
//
//   write_probe --stress WORKERS PAUSE_MS SLEEP_MS SECONDS [LINGER_S]
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acks_start.h"
#include "db/dboperator.h"
#include "metrics_start.h"
#include "platform/base/log.h"
#include "platform/base/process.h"
#include "stress.h"

namespace {

int RunSmallPlan(char** argv) {
  StressPlan plan;
  plan.workers = std::stoull(argv[2]);
  plan.pause = std::chrono::milliseconds(std::stoll(argv[3]));
  plan.sleep = std::chrono::milliseconds(std::stoll(argv[4]));
  const auto seconds = std::chrono::seconds(std::stoll(argv[5]));
  platform::PrepareLongRun();
  if (!db::Init("./db.json", db::DB_MongoDB) || !ServeMetrics() || !RecordAcks(kStressWorkers))
    return 2;
  std::stop_source stop;
  std::jthread timer([&] {
    std::this_thread::sleep_for(seconds);
    stop.request_stop();
  });
  RunStress(plan, stop.get_token());
  if (argv[6] != nullptr) {
    platform::Log("write_probe: all writes ended");
    std::this_thread::sleep_for(std::chrono::seconds(std::stoll(argv[6])));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 6 || argc == 7) && std::string(argv[1]) == "--stress") return RunSmallPlan(argv);
  if (argc < 2) {
    platform::Log("usage: write_probe INSTANCE[,INSTANCE...] [PAYLOAD_BYTES] [ROUNDS] [PAUSE_MS]");
    return 64;
  }
  std::vector<int64_t> instances;
  std::stringstream list(argv[1]);
  for (std::string item; std::getline(list, item, ',');) instances.push_back(std::stoll(item));
  const size_t payload = argc > 2 ? std::stoull(argv[2]) : 18000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 1;
  const int pause_ms = argc > 4 ? std::atoi(argv[4]) : 0;

  if (!db::Init("./db.json", db::DB_MongoDB) || !RecordAcks(kStressWorkers)) return 2;
  const std::vector<uint8_t> data(payload, 0x61);
  int failed = 0;
  for (int r = 0; r < rounds; ++r) {
    if (r > 0 && pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    for (int64_t i : instances)
      if (platform::BlockOn(db::MongoSetKvTable("stress_table_test", i, data))) ++failed;
  }
  return failed ? 1 : 0;
}
