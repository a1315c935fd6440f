#include "db/mongodb/mongodb_driver.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using mongodb::BuildClientOptions;
using mongodb::Conf;
using platform::mongo::ClientOptions;
using platform::mongo::Limit;
using std::chrono::milliseconds;

constexpr int64_t kTop =
    9223372036854;  // the largest millisecond count the client's nanoseconds hold

// Settings that leave every duration to the url.
Conf LeavingAllToTheUrl() {
  Conf conf;
  conf.Url = "mongodb://127.0.0.1:1/";
  conf.ConnectTimeout = conf.SocketTimeout = conf.ServerSelectionTimeout = conf.HeartBeatInterval =
      -1;
  return conf;
}

// The file's milliseconds become limits and intervals once, here: -1 leaves
// the option to the url, 0 (and a negative selection timeout) is no limit.
TEST(DriverOptions, MillisecondsBecomeLimits) {
  enum Field { kConnect, kSocket, kSelection, kHeartbeat };
  struct Case {
    const char* name;
    Field field;
    int64_t ms;
    std::optional<Limit> limit;            // for the three timeouts
    std::optional<milliseconds> interval;  // for the heartbeat
  } cases[] = {
      {"connect -1", kConnect, -1, std::nullopt, std::nullopt},
      {"connect 0", kConnect, 0, Limit::NoLimit(), std::nullopt},
      {"connect 500", kConnect, 500, Limit(milliseconds(500)), std::nullopt},
      {"connect at the top", kConnect, kTop, Limit(milliseconds(kTop)), std::nullopt},
      {"socket 0", kSocket, 0, Limit::NoLimit(), std::nullopt},
      {"socket 1", kSocket, 1, Limit(milliseconds(1)), std::nullopt},
      {"selection -1", kSelection, -1, std::nullopt, std::nullopt},
      {"selection -5", kSelection, -5, Limit::NoLimit(), std::nullopt},
      {"selection 0", kSelection, 0, Limit::NoLimit(), std::nullopt},
      {"selection 2000", kSelection, 2000, Limit(milliseconds(2000)), std::nullopt},
      {"heartbeat -1", kHeartbeat, -1, std::nullopt, std::nullopt},
      {"heartbeat 1", kHeartbeat, 1, std::nullopt,
       milliseconds(1)},  // raised to 500 ms by the client
      {"heartbeat 60000", kHeartbeat, 60000, std::nullopt, milliseconds(60000)},
  };
  for (const Case& c : cases) {
    Conf conf = LeavingAllToTheUrl();
    int64_t* fields[] = {&conf.ConnectTimeout, &conf.SocketTimeout, &conf.ServerSelectionTimeout,
                         &conf.HeartBeatInterval};
    *fields[c.field] = c.ms;
    platform::Result<ClientOptions> opts = BuildClientOptions(conf);
    ASSERT_TRUE(opts.Ok()) << c.name << ": " << opts.Error().Message();
    const std::optional<Limit> limits[] = {opts->ConnectTimeout(), opts->SocketTimeout(),
                                           opts->ServerSelectionTimeout()};
    for (int f = kConnect; f <= kSelection; ++f)
      EXPECT_EQ(limits[f], f == c.field ? c.limit : std::nullopt) << c.name << ", field " << f;
    const std::optional<std::chrono::nanoseconds> heartbeat = opts->HeartbeatInterval();
    if (c.interval)
      EXPECT_EQ(heartbeat, std::chrono::nanoseconds(*c.interval)) << c.name;
    else
      EXPECT_FALSE(heartbeat) << c.name;
  }
}

TEST(DriverOptions, RefusesWhatTheClientCannotHonour) {
  struct Case {
    int64_t Conf::*field;
    int64_t ms;
    uint64_t max_pool_size;
    const char* error;
  } cases[] = {
      {&Conf::ConnectTimeout, -2, 0,
       "connect_timeout -2: a negative timeout would make every connection fail at once; use 0 for "
       "no "
       "limit or -1 for the url's value"},
      {&Conf::SocketTimeout, -100, 0,
       "socket_timeout -100: a negative timeout would make every connection fail at once; use 0 "
       "for no "
       "limit or -1 for the url's value"},
      {&Conf::ConnectTimeout, kTop + 1, 0,
       "connect_timeout 9223372036855: out of range; at most 9223372036854 milliseconds are "
       "supported"},
      {&Conf::ServerSelectionTimeout, -kTop - 1, 0,
       "server_selection_timeout -9223372036855: out of range; at most 9223372036854 milliseconds "
       "are "
       "supported"},
      {&Conf::HeartBeatInterval, 0, 0,
       "heart_beat_interval 0: not a usable interval; it must be positive, or -1 for the url's "
       "value"},
      {&Conf::HeartBeatInterval, -5, 0,
       "heart_beat_interval -5: not a usable interval; it must be positive, or -1 for the url's "
       "value"},
      {&Conf::ConnectTimeout, -1, uint64_t{1} << 63,
       "max_pool_size 9223372036854775808: exceeds the client's connection limit of "
       "9223372036854775807"},
  };
  for (const Case& c : cases) {
    Conf conf = LeavingAllToTheUrl();
    conf.*c.field = c.ms;
    conf.MaxPoolSize = c.max_pool_size;
    platform::Result<ClientOptions> opts = BuildClientOptions(conf);
    ASSERT_FALSE(opts.Ok()) << c.error;
    EXPECT_EQ(opts.Error().Message(), c.error);
  }
}

}  // namespace
