// What a client runs with, as libmongoc ends up with it: the durations,
// pool sizes and credential of the options over the connection string's, a
// mechanism's default source, and the masked connection string. Read
// through the adapter's inspection (platform/mongo/testing/inspect.h).
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/mongo/client.h"
#include "platform/mongo/testing/inspect.h"
#include "tests/unit/support/mongo_client.h"

namespace {

using namespace testing_support::mongo_client;
using platform::mongo::ClientSettings;
using platform::mongo::EffectiveSettings;
using platform::mongo::EffectiveUri;

// What a client made from `opts` runs with; empty (and the test failed)
// when no client is made.
std::optional<ClientSettings> SettingsOf(const ClientOptions& opts) {
  const auto client = MustCreate(opts);
  if (client == nullptr) return std::nullopt;
  return EffectiveSettings(*client);
}

TEST(ClientCreate, AwsWithExternalSourceIsAccepted) {
  const auto s =
      SettingsOf(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("MONGODB-AWS", "$external")));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->auth_source, "$external");
  // In the string, leaving the source out is as good as naming $external.
  EXPECT_NE(MustCreate(ClientOptions().ApplyURI(NowhereUri("authMechanism=MONGODB-AWS"))), nullptr);
  EXPECT_TRUE(CreateError(
      ClientOptions().ApplyURI(NowhereUri("authMechanism=MONGODB-AWS&authSource=admin"))));
}

// ---- What libmongoc ends up with ----------------------------------------------

TEST(ClientSettings, DurationsMapToLibmongocMilliseconds) {
  using Settings = ClientSettings;
  using Field = std::optional<int32_t> Settings::*;
  using Setter = void (*)(ClientOptions&, int64_t);
  struct Case {
    const char* name;
    const char* uri_options;
    Setter setter;  // null: not set
    int64_t ns;
    Field field;
    int32_t expected_ms;
  };
  const Setter connect = [](ClientOptions& o, int64_t ns) { o.SetConnectTimeout(NsLimit(ns)); };
  const Setter socket = [](ClientOptions& o, int64_t ns) { o.SetSocketTimeout(NsLimit(ns)); };
  const Setter selection = [](ClientOptions& o, int64_t ns) {
    o.SetServerSelectionTimeout(NsLimit(ns));
  };
  const Setter heartbeat = [](ClientOptions& o, int64_t ns) { o.SetHeartbeatInterval(Ns(ns)); };
  const Case cases[] = {
      // Connect timeout: 10 s unless the string says otherwise.
      // One value for operations and monitoring alike (libmongoc holds one).
      {"connect default", "", nullptr, 0, &Settings::connect_timeout_ms, 10000},
      {"connect from string", "connectTimeoutMS=1234", nullptr, 0, &Settings::connect_timeout_ms,
       1234},
      {"connect string 0", "connectTimeoutMS=0", nullptr, 0, &Settings::connect_timeout_ms, kMaxMs},
      {"connect set over string", "connectTimeoutMS=1234", connect, 500 * kNsPerMs,
       &Settings::connect_timeout_ms, 500},
      {"connect 0", "connectTimeoutMS=1234", connect, 0, &Settings::connect_timeout_ms, kMaxMs},
      {"connect 1 ns", "", connect, 1, &Settings::connect_timeout_ms, 1},
      {"connect 1.5 ms", "", connect, 1500000, &Settings::connect_timeout_ms, 2},
      {"connect above int32", "", connect, (int64_t{kMaxMs} + 1) * kNsPerMs,
       &Settings::connect_timeout_ms, kMaxMs},
      {"connect at int64 top", "", connect, std::numeric_limits<int64_t>::max(),
       &Settings::connect_timeout_ms, kMaxMs},
      // Socket timeout: no limit unless the string says otherwise.
      {"socket default", "", nullptr, 0, &Settings::socket_timeout_ms, kMaxMs},
      {"socket from string", "socketTimeoutMS=4321", nullptr, 0, &Settings::socket_timeout_ms,
       4321},
      {"socket string 0", "socketTimeoutMS=0", nullptr, 0, &Settings::socket_timeout_ms, kMaxMs},
      {"socket set", "socketTimeoutMS=4321", socket, 700 * kNsPerMs, &Settings::socket_timeout_ms,
       700},
      {"socket 0", "socketTimeoutMS=4321", socket, 0, &Settings::socket_timeout_ms, kMaxMs},
      // Server selection: 30 s unless the string says otherwise.
      {"selection default", "", nullptr, 0, &Settings::server_selection_timeout_ms, 30000},
      {"selection from string", "serverSelectionTimeoutMS=2500", nullptr, 0,
       &Settings::server_selection_timeout_ms, 2500},
      {"selection string 0", "serverSelectionTimeoutMS=0", nullptr, 0,
       &Settings::server_selection_timeout_ms, kMaxMs},
      {"selection set", "serverSelectionTimeoutMS=2500", selection, 2000 * kNsPerMs,
       &Settings::server_selection_timeout_ms, 2000},
      {"selection 0", "serverSelectionTimeoutMS=2500", selection, 0,
       &Settings::server_selection_timeout_ms, kMaxMs},
      // Heartbeat: 10 s unless the string says otherwise; never below 500 ms.
      {"heartbeat default", "", nullptr, 0, &Settings::heartbeat_frequency_ms, 10000},
      {"heartbeat from string", "heartbeatFrequencyMS=700", nullptr, 0,
       &Settings::heartbeat_frequency_ms, 700},
      {"heartbeat set", "heartbeatFrequencyMS=700", heartbeat, 60000 * kNsPerMs,
       &Settings::heartbeat_frequency_ms, 60000},
      {"heartbeat 1 ms", "", heartbeat, kNsPerMs, &Settings::heartbeat_frequency_ms, 500},
      {"heartbeat 499 ms", "", heartbeat, 499 * kNsPerMs, &Settings::heartbeat_frequency_ms, 500},
      {"heartbeat 500 ms", "", heartbeat, 500 * kNsPerMs, &Settings::heartbeat_frequency_ms, 500},
      {"heartbeat above int32", "", heartbeat, std::numeric_limits<int64_t>::max(),
       &Settings::heartbeat_frequency_ms, kMaxMs},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(NowhereUri(c.uri_options));
    if (c.setter) c.setter(opts, c.ns);
    const std::optional<ClientSettings> s = SettingsOf(opts);
    ASSERT_TRUE(s) << c.name;
    std::optional<int32_t> got = (*s).*c.field;
    ASSERT_TRUE(got.has_value()) << c.name << ": libmongoc holds no value";
    EXPECT_EQ(*got, c.expected_ms) << c.name;
  }
}

TEST(ClientSettings, PoolSizesOverrideTheStringAndNeverBindLibmongoc) {
  struct Case {
    const char* name;
    const char* uri_options;
    std::optional<uint64_t> max, min;
    uint64_t expected_max, expected_min;
  } cases[] = {
      {"defaults", "", std::nullopt, std::nullopt, 100, 0},
      {"string's sizes", "maxPoolSize=7&minPoolSize=3", std::nullopt, std::nullopt, 7, 3},
      {"string's 0 is no limit", "maxPoolSize=0", std::nullopt, std::nullopt, 0, 0},
      {"0 over the string", "maxPoolSize=7&minPoolSize=3", 0, 0, 0, 0},
      {"20 over the string", "maxPoolSize=7&minPoolSize=3", 20, 2, 20, 2},
      {"beyond libmongoc's range", "", uint64_t{1} << 40, 0, uint64_t{1} << 40, 0},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(NowhereUri(c.uri_options));
    if (c.max) opts.SetMaxPoolSize(*c.max);
    if (c.min) opts.SetMinPoolSize(*c.min);
    const std::optional<ClientSettings> settings = SettingsOf(opts);
    ASSERT_TRUE(settings) << c.name;
    const ClientSettings& s = *settings;
    EXPECT_EQ(s.max_pool_size, c.expected_max) << c.name;
    EXPECT_EQ(s.min_pool_size, c.expected_min) << c.name;
    // libmongoc's pool never makes anyone wait and never closes idle clients.
    EXPECT_EQ(s.libmongoc_max_pool_size, kMaxMs) << c.name;
    EXPECT_EQ(s.libmongoc_min_pool_size, 0) << c.name;
  }
}

TEST(ClientSettings, FileCredentialReplacesTheStringsWhole) {
  const std::string string_cred_uri = NowhereUri(
      "authMechanism=MONGODB-AWS&authSource=$external&authMechanismProperties=AWS_SESSION_TOKEN:tok"
      "&readPreference=secondaryPreferred&connectTimeoutMS=4444",
      "stringuser:stringpw@");
  struct Case {
    const char* name;
    std::optional<Credential> cred;
    std::optional<std::string> user, password, mechanism;
    std::string source, properties;
  } cases[] = {
      {"no file credential", std::nullopt, "stringuser", "stringpw", "MONGODB-AWS", "$external",
       R"({ "AWS_SESSION_TOKEN" : "tok" })"},
      {"SCRAM-SHA-256", Credential{"SCRAM-SHA-256", "", "fileuser", "filepw"}, "fileuser", "filepw",
       "SCRAM-SHA-256", "admin", "{ }"},
      {"negotiated", Credential{"", "", "fileuser", "filepw"}, "fileuser", "filepw", std::nullopt,
       "admin", "{ }"},
      {"SCRAM-SHA-1 with a source", Credential{"SCRAM-SHA-1", "users", "fileuser", "filepw"},
       "fileuser", "filepw", "SCRAM-SHA-1", "users", "{ }"},
      {"MONGODB-CR", Credential{"MONGODB-CR", "", "fileuser", "filepw"}, "fileuser", "filepw",
       "MONGODB-CR", "admin", "{ }"},
      {"PLAIN", Credential{"PLAIN", "", "fileuser", "filepw"}, "fileuser", "filepw", "PLAIN",
       "$external", "{ }"},
      {"X509", Credential{"MONGODB-X509", "", "", "ignored"}, std::nullopt, std::nullopt,
       "MONGODB-X509", "$external", "{ }"},
      {"AWS from the environment", Credential{"MONGODB-AWS", "$external", "", ""}, std::nullopt,
       std::nullopt, "MONGODB-AWS", "$external", "{ }"},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(string_cred_uri);
    if (c.cred) opts.SetAuth(*c.cred);
    const std::optional<ClientSettings> settings = SettingsOf(opts);
    ASSERT_TRUE(settings) << c.name;
    const ClientSettings& s = *settings;
    EXPECT_EQ(s.username, c.user) << c.name;
    EXPECT_EQ(s.password, c.password) << c.name;
    EXPECT_EQ(s.auth_mechanism, c.mechanism) << c.name;
    EXPECT_EQ(s.auth_source, c.source) << c.name;
    EXPECT_EQ(s.mechanism_properties, c.properties) << c.name;
    // The rest of the string is kept.
    EXPECT_EQ(s.read_preference, "secondaryPreferred") << c.name;
    EXPECT_EQ(s.connect_timeout_ms, 4444) << c.name;
  }
}

TEST(ClientSettings, DefaultSourceIgnoresTheStringsDatabase) {
  auto client = MustCreate(ClientOptions()
                               .ApplyURI("mongodb://u:p@127.0.0.1:1/sales?authSource=sales")
                               .SetAuth(Credential{"SCRAM-SHA-1", "", "u", "p"}));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(EffectiveSettings(*client).auth_source, "admin");
  // Without the file's credential the string's own rules apply.
  auto from_string = MustCreate(ClientOptions().ApplyURI("mongodb://u:p@127.0.0.1:1/sales"));
  ASSERT_NE(from_string, nullptr);
  EXPECT_EQ(EffectiveSettings(*from_string).auth_source, "sales");
}

TEST(ClientSettings, EffectiveUriMasksThePassword) {
  // (Built by appending: GCC 12 at -O2 takes the operator+ chain for an
  // overflow of the short-string buffer, -Warray-bounds.)
  std::string userinfo = "bob:";
  userinfo.append(kSecret).append("@");
  auto client = MustCreate(
      ClientOptions().ApplyURI(NowhereUri("connectTimeoutMS=5", userinfo)).SetMaxPoolSize(3));
  ASSERT_NE(client, nullptr);
  std::string uri = EffectiveUri(*client);
  EXPECT_EQ(uri.find(kSecret), std::string::npos) << uri;
  EXPECT_NE(uri.find("bob:******@127.0.0.1:"), std::string::npos) << uri;
  EXPECT_NE(uri.find("connecttimeoutms=5"), std::string::npos) << uri;
  EXPECT_NE(uri.find("maxpoolsize=2147483647"), std::string::npos) << uri;
}

}  // namespace
