// The database layer: the configuration root, the live back ends, start-up
// (Init) and the key-value record write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/ack_record.h"
#include "db/mongodb/mongodb_driver.h"
#include "platform/base/error.h"
#include "platform/runtime/async.h"

namespace db {

using platform::Error;

using DBType = uint32_t;
inline constexpr DBType DB_Redis = 2;
inline constexpr DBType DB_MongoDB = 8;
inline constexpr DBType DB_ALL = 10;

// The "metrics_cfg" record: where the harness serves the metrics endpoint.
struct MetricsConf {
  std::string ListenAddr;  // "listen_addr": host:port of the endpoint
};

// The "acks_cfg" record: where the harness keeps the record of acknowledged
// writes (db/ack_record.h).
struct AcksConf {
  std::string Path;  // "path": the file, created by the run
};

// The configuration root: the file's top-level object.
struct DBOperatorConf {
  mongodb::Conf* MongoDBCfg;          // null only after "mongo_db_cfg": null
  MetricsConf* MetricsCfg = nullptr;  // "metrics_cfg"; null: no endpoint
  AcksConf* AcksCfg = nullptr;        // "acks_cfg"; null: no record
};

// The live back-end drivers, and the record of acknowledged writes when the
// configuration asks for one (set once by the harness's start-up, before any
// write).
struct DBOperator {
  mongodb::MongoDriver* mongoDB = nullptr;
  AckRecord* acks = nullptr;
};

// Both exist from program start and are never reassigned; the records they
// point to are written by Init on the start-up thread and read afterwards.
extern DBOperatorConf* const dbConf;
extern DBOperator* const dbOper;

// Reads and decodes the configuration at confPath and brings up the back
// ends dbType selects. Logs the reason before returning false.
bool Init(const std::string& confPath, DBType dbType);

// The most record writes (MongoSetKvTable) that make their blocking client
// call at once, by the configuration Init decoded: each holds one of the
// MongoDB client's connection slots for its whole call, so a positive
// max_pool_size bounds them; 0: no bound.
size_t MaxBlockingWrites();

// The key-value record: one per write.
struct KvTable {
  int64_t Id = 0;
  std::span<const uint8_t> Data;
  std::optional<int64_t> UpdTime;  // UTC milliseconds; empty: left out
  std::optional<int64_t> InsTime;  // UTC milliseconds; empty: left out
};

// Milliseconds since the Unix epoch for a wall-clock reading, the fraction of
// a millisecond cut off.
int64_t UnixMillis(const struct timespec& ts);

// The update document of one record write at the instant `now`.
platform::mongo::Document BuildKvSetUpdate(int64_t instance, std::span<const uint8_t> data,
                                           const struct timespec& now);

// Upserts the record of `instance` into `collection` through dbOper's driver.
// Awaited by a task (or platform::BlockOn): logs the write, reads the clock
// and builds the update document on the awaiting thread, then waits for a
// connection without holding a thread, and makes the call on a pool thread.
// A write the server acknowledged goes into dbOper->acks, if there is one,
// under worker `instance` with the update_time it sent. `collection` and
// `data` must live until the await ends.
platform::Async<Error> MongoSetKvTable(std::string_view collection, int64_t instance,
                                       std::span<const uint8_t> data);

}  // namespace db
