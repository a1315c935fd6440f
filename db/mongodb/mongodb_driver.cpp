#include "db/mongodb/mongodb_driver.h"

#include <limits>
#include <string>

#include "platform/log.h"
#include "platform/metrics.h"

namespace mongodb {
namespace {

constexpr int64_t kLeaveToUrl = -1;
constexpr int64_t kNanosPerMilli = 1000000;

std::string refusal(std::string_view key, std::string value, std::string_view why) {
  std::string s(key);
  s += " ";
  s += value;
  s += ": ";
  s += why;
  return s;
}

// A millisecond setting as the client's nanoseconds, or the error that
// refuses it. `negative` says what a negative value other than -1 means:
// refused (an error text), or no limit (empty).
Error durationNanos(std::string_view key, int64_t ms, std::string_view refuseNegative,
                    bool refuseZero, int64_t* ns) {
  if (ms < 0 && !refuseNegative.empty()) return Error(refusal(key, std::to_string(ms), refuseNegative));
  if (ms == 0 && refuseZero)
    return Error(refusal(key, "0", "not a usable interval; it must be positive, or -1 for the url's value"));
  if (__builtin_mul_overflow(ms, kNanosPerMilli, ns))
    return Error(refusal(key, std::to_string(ms),
                         "out of range; at most 9223372036854 milliseconds are supported"));
  if (*ns < 0) *ns = 0;  // a negative selection timeout means no limit, as 0 does
  return Error();
}

Error poolSize(std::string_view key, uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Error(refusal(key, std::to_string(n),
                         "exceeds the client's connection limit of 9223372036854775807"));
  return Error();
}

}  // namespace

MongoDriver* NewMongoDriver(::mongodb::Conf* conf) {
  auto* d = new MongoDriver;  // lives until the process ends
  d->Conf = conf;
  return d;
}

Error BuildClientOptions(const ::mongodb::Conf& conf, platform::mongo::ClientOptions* opts) {
  opts->ApplyURI(conf.Url);

  if (Error err = poolSize("max_pool_size", conf.MaxPoolSize)) return err;
  if (Error err = poolSize("min_pool_size", conf.MinPoolSize)) return err;
  opts->SetMaxPoolSize(conf.MaxPoolSize);
  opts->SetMinPoolSize(conf.MinPoolSize);

  if (conf.UseAuth) {
    opts->SetAuth(platform::mongo::Credential{conf.AuthMechanism, conf.AuthSource, conf.UserName,
                                              conf.Password});
  }

  const std::string_view failsAtOnce =
      "a negative timeout would make every connection fail at once; use 0 for no limit or -1 "
      "for the url's value";
  int64_t ns = 0;
  if (conf.ConnectTimeout != kLeaveToUrl) {
    if (Error err = durationNanos("connect_timeout", conf.ConnectTimeout, failsAtOnce, false, &ns))
      return err;
    opts->SetConnectTimeout(ns);
  }
  if (conf.SocketTimeout != kLeaveToUrl) {
    if (Error err = durationNanos("socket_timeout", conf.SocketTimeout, failsAtOnce, false, &ns))
      return err;
    opts->SetSocketTimeout(ns);
  }
  if (conf.ServerSelectionTimeout != kLeaveToUrl) {
    if (Error err = durationNanos("server_selection_timeout", conf.ServerSelectionTimeout, "",
                                  false, &ns))
      return err;
    opts->SetServerSelectionTimeout(ns);
  }
  if (conf.HeartBeatInterval != kLeaveToUrl) {
    if (Error err = durationNanos(
            "heart_beat_interval", conf.HeartBeatInterval,
            "not a usable interval; it must be positive, or -1 for the url's value", true, &ns))
      return err;
    opts->SetHeartbeatInterval(ns);
  }
  return Error();
}

Error MongoDriver::Connect() {
  platform::mongo::ClientOptions opts;
  Error err = BuildClientOptions(*Conf, &opts);
  if (!err) {
    auto [client, createErr] = platform::mongo::Client::Create(opts);
    Client = client.release();  // lives until the process ends
    err = std::move(createErr);
  }
  if (err) {
    platform::Log("[MongoDB] connect fail:", err);
    return err;
  }
  if (Error pingErr = Client->Ping()) {
    platform::Log("[MongoDB] ping db fail:", pingErr);
    return pingErr;
  }
  return Error();
}

Error MongoDriver::KvSet(std::string_view collection, int64_t key,
                         const platform::mongo::Document& value) {
  platform::mongo::Document filter;
  filter.AppendInt64("_id", key);
  platform::metrics::WriteCall call;
  Error err = Client ? Client->UpdateOne(Conf->DataBase, collection, filter, value, /*upsert=*/true)
                     : Error("the MongoDB client is not connected", platform::ErrorKind::Refused);
  call.End(err);
  if (err) platform::Log("[MongoDB] update fail:", err);
  return err;
}

}  // namespace mongodb
