// The configuration root's records, and decoding the configuration file
// into them.
//
// The text must be one strict JSON text; members then map onto the records
// by key (exact, else ignoring case), unknown keys are skipped, repeated keys
// apply in file order, null leaves a field alone (and drops the settings
// record for "mongo_db_cfg"). No field is set when the syntax is wrong; on a
// kind mismatch the first one in file order is reported. CheckConfigText
// then refuses what no name or path can hold.
#pragma once

#include <string>
#include <string_view>

#include "db/mongodb/mongodb_driver.h"
#include "platform/base/error.h"

namespace db {

// The "metrics_cfg" record: where the harness serves the metrics endpoint.
struct MetricsConf {
  std::string listen_addr;  // "listen_addr": host:port of the endpoint
};

// The "acks_cfg" record: where the harness keeps the record of acknowledged
// writes (db/ack_record.h).
struct AcksConf {
  std::string path;  // "path": the file, created by the run
};

// The configuration root: the file's top-level object.
struct DBOperatorConf {
  mongodb::Conf* MongoDBCfg;           // null only after "mongo_db_cfg": null
  MetricsConf* metrics_cfg = nullptr;  // "metrics_cfg"; null: no endpoint
  AcksConf* acks_cfg = nullptr;        // "acks_cfg"; null: no record
};

platform::Error DecodeConfig(std::string_view text, DBOperatorConf* root);

// Checks the decoded settings that become names, paths or credentials (every
// text setting): none may hold a NUL character, which the system calls and
// the MongoDB client, taking C strings, would cut the text at. The error
// names the first such key (its path from the root, in declaration order)
// and never shows the value.
platform::Error CheckConfigText(const DBOperatorConf& root);

}  // namespace db
