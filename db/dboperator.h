// The database layer: the configuration root (its records are in
// db/config.h), the live back ends, start-up (Init) and the key-value record
// write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/ack_record.h"
#include "db/config.h"
#include "db/mongodb/mongodb_driver.h"
#include "platform/base/error.h"
#include "platform/runtime/async.h"

namespace db {

using platform::Error;

using DBType = uint32_t;
inline constexpr DBType DB_Redis = 2;
inline constexpr DBType DB_MongoDB = 8;
inline constexpr DBType DB_ALL = 10;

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

// Reads and decodes the configuration at conf_path and brings up the back
// ends db_type selects. Logs the reason before returning false.
bool Init(const std::string& conf_path, DBType db_type);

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
