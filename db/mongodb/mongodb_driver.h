// The MongoDB back end: its settings record and the driver that wraps the
// one client of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/mongo/client.h"
#include "platform/mongo/document.h"
#include "platform/runtime/async.h"

namespace mongodb {

using platform::Error;

// The MongoDB settings, as the configuration file's "mongo_db_cfg" object
// holds them. Durations are whole milliseconds, -1 leaving the setting to the
// connection string (or the client default).
struct Conf {
  std::string Url;
  std::string DataBase;
  bool UseAuth = false;
  std::string AuthSource;
  std::string AuthMechanism;
  std::string UserName;
  std::string Password;
  int64_t ConnectTimeout = 0;
  int64_t SocketTimeout = 0;
  int64_t ServerSelectionTimeout = 0;
  int64_t HeartBeatInterval = 0;
  uint64_t MinPoolSize = 0;
  uint64_t MaxPoolSize = 0;
};

struct MongoDriver {
  ::mongodb::Conf* Conf = nullptr;              // shared with the configuration root
  ::platform::mongo::Client* Client = nullptr;  // set by Connect; null until then

  // Creates the client from Conf, stores it in Client and pings "admin".
  Error Connect();
  // Upserts the document whose "_id" is `key` in Conf->DataBase.collection:
  // waits for a connection slot without holding a thread, then makes the
  // call on a pool thread. `collection` and `value` must live until the
  // await ends.
  platform::Async<Error> KvSet(std::string_view collection, int64_t key,
                               const platform::mongo::Document& value);
};

// A new driver on `conf`, without a client. No I/O; cannot fail.
MongoDriver* NewMongoDriver(::mongodb::Conf* conf);

// The client options Connect builds from `conf`, or the error that refuses
// them (a value the client cannot honour). The file's milliseconds are
// checked here, once, and travel on as limits and durations.
platform::Result<platform::mongo::ClientOptions> BuildClientOptions(const ::mongodb::Conf& conf);

}  // namespace mongodb
