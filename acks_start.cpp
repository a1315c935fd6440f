/*
 * When the configuration names a record, gathers the run's details (database, masked connection
 * string, wall-clock start, process id) and creates the record file with one slot per worker. It
 * then hands the record to the database layer, whose MongoSetKvTable records each acknowledged
 * write in it.
 */
#include "acks_start.h"

#include <unistd.h>

#include <ctime>
#include <memory>

#include "db/ack_record.h"
#include "db/dboperator.h"
#include "platform/base/log.h"
#include "platform/mongo/redact.h"

bool RecordAcks(uint32_t slots) {
  const db::AcksConf* conf = db::dbConf->acks_cfg;
  if (conf == nullptr) return true;
  const auto fail = [&](const auto& why) {
    platform::Log("[Acks] create fail: acks_cfg.path \"" + conf->path + "\":", why);
    return false;
  };
  if (conf->path.empty()) return fail("no path given");

  db::AckRunInfo run;
  // Without MongoDB settings the database name and URL stay empty, and the header's text fields
  // are left as zeros.
  if (const mongodb::Conf* mongo = db::dbConf->MongoDBCfg) {
    run.database = mongo->DataBase;
    run.redacted_url = platform::mongo::RedactUri(mongo->Url);
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  run.start_millis = db::UnixMillis(now);
  run.pid = ::getpid();

  platform::Result<std::unique_ptr<db::AckRecord>> record =
      db::AckRecord::Create(conf->path, slots, run);
  if (!record.Ok()) return fail(record.Error());
  platform::Log("[Acks] recording acknowledged writes of " + std::to_string(slots) +
                " workers in " + conf->path);
  // release() gives up ownership: the record is never deleted.
  db::dbOper->acks = record->release();  // filled by the writes until the process ends
  return true;
}
