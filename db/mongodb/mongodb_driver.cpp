#include "db/mongodb/mongodb_driver.h"

#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include "db/mongodb/write_metrics.h"
#include "platform/base/heap_return.h"
#include "platform/base/log.h"

namespace mongodb {
namespace {

using platform::Result;
using platform::mongo::Limit;

constexpr int64_t kLeaveToUrl = -1;
constexpr int64_t kNanosPerMilli = 1000000;

std::string Refusal(std::string_view key, const std::string& value, std::string_view why) {
  std::string s(key);
  s += " ";
  s += value;
  s += ": ";
  s += why;
  return s;
}

// The client counts nanoseconds in signed 64 bits: a setting whose product
// with 1,000,000 leaves that range is refused.
Error CheckRange(std::string_view key, int64_t ms) {
  int64_t ns = 0;
  if (__builtin_mul_overflow(ms, kNanosPerMilli, &ns))
    return Error(Refusal(key, std::to_string(ms),
                         "out of range; at most 9223372036854 milliseconds are supported"));
  return Error();
}

// A timeout setting (not -1) as the client's limit: 0 is no limit; a
// negative value is refused with `refuse_negative`, or means no limit when
// that is empty.
Result<Limit> TimeoutLimit(std::string_view key, int64_t ms, std::string_view refuse_negative) {
  if (ms < 0 && !refuse_negative.empty())
    return Error(Refusal(key, std::to_string(ms), refuse_negative));
  if (Error err = CheckRange(key, ms)) return err;
  if (ms <= 0) return Limit::NoLimit();
  return Limit(std::chrono::milliseconds(ms));
}

// An interval setting (not -1): positive, or refused.
Result<std::chrono::milliseconds> Interval(std::string_view key, int64_t ms) {
  constexpr std::string_view kNotUsable =
      "not a usable interval; it must be positive, or -1 for the url's value";
  if (ms <= 0) return Error(Refusal(key, std::to_string(ms), kNotUsable));
  if (Error err = CheckRange(key, ms)) return err;
  return std::chrono::milliseconds(ms);
}

Error PoolSize(std::string_view key, uint64_t n) {
  if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return Error(Refusal(key, std::to_string(n),
                         "exceeds the client's connection limit of 9223372036854775807"));
  return Error();
}

}  // namespace

MongoDriver* NewMongoDriver(::mongodb::Conf* conf) {
  auto* d = new MongoDriver;  // lives until the process ends
  d->Conf = conf;
  // Its measurements exist, at zero, before its first write.
  ProcessWriteMetrics();
  return d;
}

Result<platform::mongo::ClientOptions> BuildClientOptions(const ::mongodb::Conf& conf) {
  platform::mongo::ClientOptions opts;
  opts.ApplyURI(conf.Url);
  if (conf.UseAuth) {
    opts.SetAuth(platform::mongo::Credential{conf.AuthMechanism, conf.AuthSource, conf.UserName,
                                             conf.Password});
  }
  // A connection string that does not parse is the failure reported,
  // whatever else the settings get wrong.
  if (Error err = opts.UriError()) return err;

  if (Error err = PoolSize("max_pool_size", conf.MaxPoolSize)) return err;
  if (Error err = PoolSize("min_pool_size", conf.MinPoolSize)) return err;
  opts.SetMaxPoolSize(conf.MaxPoolSize);
  opts.SetMinPoolSize(conf.MinPoolSize);

  const std::string_view fails_at_once =
      "a negative timeout would make every connection fail at once; use 0 for no limit or -1 "
      "for the url's value";
  if (conf.ConnectTimeout != kLeaveToUrl) {
    Result<Limit> limit = TimeoutLimit("connect_timeout", conf.ConnectTimeout, fails_at_once);
    if (!limit.Ok()) return limit.Error();
    opts.SetConnectTimeout(*limit);
  }
  if (conf.SocketTimeout != kLeaveToUrl) {
    Result<Limit> limit = TimeoutLimit("socket_timeout", conf.SocketTimeout, fails_at_once);
    if (!limit.Ok()) return limit.Error();
    opts.SetSocketTimeout(*limit);
  }
  if (conf.ServerSelectionTimeout != kLeaveToUrl) {
    // A negative selection timeout means no limit, as 0 does.
    Result<Limit> limit = TimeoutLimit("server_selection_timeout", conf.ServerSelectionTimeout, "");
    if (!limit.Ok()) return limit.Error();
    opts.SetServerSelectionTimeout(*limit);
  }
  if (conf.HeartBeatInterval != kLeaveToUrl) {
    Result<std::chrono::milliseconds> every =
        Interval("heart_beat_interval", conf.HeartBeatInterval);
    if (!every.Ok()) return every.Error();
    opts.SetHeartbeatInterval(*every);
  }
  return opts;
}

Error MongoDriver::Connect() {
  Error err;
  if (Result<platform::mongo::ClientOptions> opts = BuildClientOptions(*Conf); !opts.Ok()) {
    err = opts.Error();
  } else if (Result<std::unique_ptr<platform::mongo::Client>> client =
                 platform::mongo::Client::Create(*opts);
             !client.Ok()) {
    err = client.Error();
  } else {
    Client = client->release();  // lives until the process ends
  }
  if (err) {
    platform::Log("[MongoDB] connect fail:", err);
    return err;
  }
  if (Error ping_err = Client->Ping()) {
    platform::Log("[MongoDB] ping db fail:", ping_err);
    return ping_err;
  }
  return Error();
}

platform::Async<Error> MongoDriver::KvSet(std::string_view collection, int64_t key,
                                          const platform::mongo::Document& value) {
  using platform::mongo::Client;
  platform::mongo::Document filter;
  filter.AppendInt64("_id", key);
  Error err;
  if (Client* client = this->Client) {
    // The write's duration runs from here to the call's return, its wait for
    // a connection slot included; it counts as in flight once it holds one.
    const platform::metrics::Clock::time_point began = platform::metrics::Clock::now();
    SlotWait wait(Conf->MaxPoolSize > 0);
    Client::Slot slot = co_await platform::Deliver<Client::Slot>(
        [client](auto granted) { client->AwaitSlot(std::move(granted)); });
    wait.End();
    WriteCall call(began);
    // The call ends in the gauge and the histograms before its slot goes
    // back: the in-flight count never exceeds the slots.
    err = co_await platform::RunBlocking([&] {
      Error result =
          client->UpdateOne(std::move(slot), Conf->DataBase, collection, filter, value,
                            {.upsert = true, .on_ended = [&call](const Error& e) { call.End(e); }});
      // On this pool thread: once a long queue has drained, its documents'
      // heap goes back to the system.
      platform::ProcessHeapWatch().WriteEnded(client->Slots().waiting);
      return result;
    });
  } else {
    err = platform::mongo::MakeError("the MongoDB client is not connected",
                                     platform::mongo::ErrorKind::kRefused);
  }
  if (err) platform::Log("[MongoDB] update fail:", err);
  co_return err;
}

}  // namespace mongodb
