/*
 * Loads the configuration into the static root, checks it and, when MongoDB is asked for, connects
 * the driver. It also builds each worker's upsert and sends it through that driver. After an
 * acknowledged write, it stores that write's update_time in the record reached through
 * dbOper->acks. The dbConf and dbOper globals are set up on the start-up thread, and the workers
 * read them afterwards.
 */
#include "db/dboperator.h"

#include <ctime>
#include <limits>

#include "db/config.h"
#include "platform/base/file.h"
#include "platform/base/log.h"
#include "platform/base/result.h"
#include "platform/mongo/redact.h"

namespace db {
namespace {

// Static records: they exist before any code runs.
mongodb::Conf initial_mongo_conf;
// The root starts out pointing at a default MongoDB record, so "mongo_db_cfg" members decode into
// it. The decoder frees only records it made itself, so a null in the file drops this pointer
// without deleting it.
DBOperatorConf root_conf{&initial_mongo_conf};
DBOperator root_oper;

}  // namespace

DBOperatorConf* const dbConf = &root_conf;
DBOperator* const dbOper = &root_oper;

bool Init(const std::string& conf_path, DBType db_type) {
  platform::Result<std::string> text = platform::ReadFile(conf_path);
  if (!text.Ok()) {
    platform::Log("[LoadConfig] read fail ", conf_path, ",", text.Error());
    return false;
  }
  if (Error err = DecodeConfig(*text, dbConf)) {
    platform::Log("[LoadConfig] parse fail ", conf_path, ",", err);
    return false;
  }
  if (Error err = CheckConfigText(*dbConf)) {
    platform::Log("[LoadConfig] refused ", conf_path, ",", err);
    return false;
  }
  // Swapping with an empty string releases the buffer that held the file's text, password
  // included; clear() need not do that.
  std::string().swap(*text);

  platform::Log(
      "dbConf:", "dbConf",
      platform::Operand::RecordRef(dbConf, {platform::Operand::Pointer(dbConf->MongoDBCfg)}));

  if ((db_type & DB_MongoDB) == 0) return true;

  mongodb::Conf* conf = dbConf->MongoDBCfg;
  if (conf == nullptr || conf->Url.empty()) {
    platform::Log("[DBInit] MongoDB url not found");
    return false;
  }

  dbOper->mongoDB = mongodb::NewMongoDriver(conf);
  if (Error err = dbOper->mongoDB->Connect()) {
    platform::Log("[DBInit] MongoDB connect fail:", err);
    return false;
  }
  platform::Log("[DBInit] MongoDB init success:", platform::mongo::RedactUri(conf->Url));
  return true;
}

size_t MaxBlockingWrites() {
  const mongodb::Conf* conf = dbConf->MongoDBCfg;
  // MaxPoolSize is 64-bit, so where size_t is narrower, a larger value gives 0 rather than a
  // truncated count.
  if (conf == nullptr || conf->MaxPoolSize > std::numeric_limits<size_t>::max()) return 0;
  return static_cast<size_t>(conf->MaxPoolSize);
}

int64_t UnixMillis(const struct timespec& ts) {
  // Integer division truncates towards zero; a reading before the epoch
  // still has a non-negative tv_nsec, so this cuts the fraction off.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The encoded size of the fields AppendKvTable writes, for an exact buffer:
// each element is its type byte, its key and a NUL, and its value.
constexpr size_t kElement = 2;  // type byte and the key's NUL
// Traced for an 18000-byte payload with only UpdTime set: 5 + (2+3+8) + (2+4+5+18000) + (2+11+8) =
// 18050 bytes.
constexpr size_t kInt64 = 8, kDateTime = 8, kBinaryHeader = 5, kDocumentFrame = 5;

size_t KvTableSize(const KvTable& rec) {
  size_t n =
      kDocumentFrame + kElement + 3 + kInt64 + kElement + 4 + kBinaryHeader + rec.Data.size();
  if (rec.UpdTime) n += kElement + 11 + kDateTime;
  if (rec.InsTime) n += kElement + 11 + kDateTime;
  return n;
}

void AppendKvTable(platform::mongo::Document& doc, const KvTable& rec) {
  doc.AppendInt64("_id", rec.Id);
  doc.AppendBinary("data", rec.Data.data(), rec.Data.size());
  if (rec.UpdTime) doc.AppendDateTime("update_time", *rec.UpdTime);
  if (rec.InsTime) doc.AppendDateTime("insert_time", *rec.InsTime);
}

}  // namespace

platform::mongo::Document BuildKvSetUpdate(int64_t instance, std::span<const uint8_t> data,
                                           const struct timespec& now) {
  KvTable kv_table_data;
  const int64_t ms = UnixMillis(now);
  kv_table_data.Id = instance;
  kv_table_data.Data = data;
  kv_table_data.UpdTime = ms;

  // Both operator documents are built in place, in one buffer of the
  // finished size.
  const size_t on_insert_size = kDocumentFrame + kElement + 11 + kDateTime;
  // Continuing that example: 5 + (2+4) + 18050 + (2+12) + 26 = 18101 bytes. Here 26 is the frame
  // plus the insert_time element.
  const size_t size =
      kDocumentFrame + kElement + 4 + KvTableSize(kv_table_data) + kElement + 12 + on_insert_size;
  platform::mongo::Document set_bson(size);
  set_bson.BeginDocument("$set");
  AppendKvTable(set_bson, kv_table_data);
  set_bson.EndDocument();
  // insert_time takes the same milliseconds as update_time, and the server applies it only when
  // the upsert inserts.
  set_bson.BeginDocument("$setOnInsert").AppendDateTime("insert_time", ms).EndDocument();
  return set_bson;
}

platform::Async<Error> MongoSetKvTable(std::string_view collection, int64_t instance,
                                       std::span<const uint8_t> data) {
  platform::Log("[DBSet] instance:", instance);
  struct timespec now {};
  // Wall-clock time gives Unix milliseconds, and this single reading is both the stored
  // update_time and the value recorded below.
  clock_gettime(CLOCK_REALTIME, &now);
  platform::mongo::Document set_bson = BuildKvSetUpdate(instance, data, now);

  mongodb::MongoDriver* driver = dbOper->mongoDB;
  Error err;
  // With no driver, the write fails with an error and nothing is recorded.
  if (driver)
    err = co_await driver->KvSet(collection, instance, set_bson);
  else
    err = Error("no MongoDB driver: the database layer was not initialised");
  if (err)
    platform::Log("[MongoKvSet]: err", err, ",", collection, ",", instance);
  else if (AckRecord* acks = dbOper->acks)
    acks->Record(instance, UnixMillis(now));  // the update_time BuildKvSetUpdate wrote
  co_return err;
}

}  // namespace db
