#include "platform/mongo/client.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "tests/unit/support/ferretdb_server.h"
#include "tests/unit/support/mongo_client.h"

namespace {

using namespace testing_support::mongo_client;
using platform::Error;
using platform::mongo::Client;
using platform::mongo::ClientOptions;
using platform::mongo::Credential;
using platform::mongo::Document;
using platform::mongo::Limit;
using platform::mongo::RedactUri;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::FerretDbServer;
using testing_support::FreePort;

// ---- Creation failures -------------------------------------------------------

Credential Cred(std::string mechanism, std::string source = "", std::string password = kSecret) {
  return Credential{std::move(mechanism), std::move(source), "alice", std::move(password)};
}

TEST(ClientCreate, RefusesWhatTheClientCannotUse) {
  struct Case {
    const char* name;
    std::string uri;
    std::optional<Credential> cred;
    std::string expected;  // the whole text, or its start when `prefix`
    bool prefix;
  } cases[] = {
      {"bad scheme", "http://127.0.0.1/", std::nullopt,
       "error parsing uri: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'", false},
      {"empty", "", std::nullopt, "error parsing uri: ", true},
      {"bad port", "mongodb://127.0.0.1:99999/", std::nullopt, "error parsing uri: ", true},
      {"direct to two hosts", "mongodb://127.0.0.1:1,127.0.0.1:2/?directConnection=true",
       std::nullopt, "a direct connection cannot be made if multiple hosts are specified", false},
      {"lower-case SCRAM", NowhereUri(), Cred("scram-sha-256"),
       "unknown authenticator: scram-sha-256", false},
      {"lower-case PLAIN", NowhereUri(), Cred("plain"), "unknown authenticator: plain", false},
      {"unknown", NowhereUri(), Cred("KERBEROS"), "unknown authenticator: KERBEROS", false},
      {"trailing blank", NowhereUri(), Cred("SCRAM-SHA-1 "), "unknown authenticator: SCRAM-SHA-1 ",
       false},
      {"GSSAPI", NowhereUri(), Cred("GSSAPI"),
       "GSSAPI support was not enabled when dbstress was built", false},
      {"AWS, empty source", NowhereUri(), Cred("MONGODB-AWS"),
       "MONGODB-AWS source must be empty or $external", false},
      {"AWS, admin", NowhereUri(), Cred("MONGODB-AWS", "admin"),
       "MONGODB-AWS source must be empty or $external", false},
      {"X509, admin", NowhereUri(), Cred("MONGODB-X509", "admin"),
       "MONGODB-X509 source must be empty or $external", false},
      // Without a file credential the string's is looked up by the same rules.
      {"string's lower-case name", NowhereUri("authMechanism=scram-sha-1", "bob:pw@"), std::nullopt,
       "unknown authenticator: scram-sha-1", false},
      {"string's GSSAPI", NowhereUri("authMechanism=GSSAPI", "bob@"), std::nullopt,
       "GSSAPI support was not enabled when dbstress was built", false},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    if (c.cred) opts.SetAuth(*c.cred);
    Error err = CreateError(opts);
    ASSERT_TRUE(err) << c.name;
    if (c.prefix) {
      EXPECT_EQ(err.Message().rfind(c.expected, 0), 0u) << c.name << ": " << err.Message();
      EXPECT_GT(err.Message().size(), c.expected.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(err.Message(), c.expected) << c.name;
    }
  }
}

// A connection string of `n` hosts: distinct ones, or one host `n` times.
std::string SeedList(size_t n, bool distinct, const std::string& scheme = "mongodb://") {
  std::string uri = scheme;
  for (size_t i = 0; i < n; ++i) {
    if (i) uri += ',';
    uri += distinct ? "10." + std::to_string(i / 65536 % 256) + "." +
                          std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ":27017"
                    : "127.0.0.1:27017";
  }
  return uri + "/?serverSelectionTimeoutMS=100";
}

TEST(ClientCreate, RefusesASeedListPastAHundredHostsBeforeParsingIt) {
  struct Case {
    std::string uri;
    std::string expected;  // empty: accepted
  } cases[] = {
      {SeedList(100, true), ""},
      {SeedList(101, true), "lists 101 hosts; at most 100"},
      {SeedList(101, false), "lists 101 hosts; at most 100"},
      // libmongoc's removal of duplicates would take minutes over these.
      {SeedList(100000, true), "lists 100000 hosts; at most 100"},
      {SeedList(100000, false), "lists 100000 hosts; at most 100"},
      {"mongodb+srv://cluster0.example.net/", ""},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    const Error err = opts.UriError();
    const std::string what =
        c.uri.substr(0, 60) + "... (" + std::to_string(c.uri.size()) + " bytes)";
    if (c.expected.empty()) {
      EXPECT_FALSE(err) << what << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(err.Message().rfind("error parsing uri: the connection string ", 0), 0u)
        << what << ": " << err.Message();
    EXPECT_NE(err.Message().find(c.expected), std::string::npos) << what << ": " << err.Message();
    EXPECT_EQ(CreateError(opts).Message(), err.Message()) << what;
  }
}

TEST(ClientCreate, AwsWithExternalSourceIsAccepted) {
  auto client =
      MustCreate(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("MONGODB-AWS", "$external")));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->EffectiveSettings().auth_source, "$external");
  // In the string, leaving the source out is as good as naming $external.
  EXPECT_NE(MustCreate(ClientOptions().ApplyURI(NowhereUri("authMechanism=MONGODB-AWS"))), nullptr);
  EXPECT_TRUE(CreateError(
      ClientOptions().ApplyURI(NowhereUri("authMechanism=MONGODB-AWS&authSource=admin"))));
}

// Passwords that SASLprep refuses, made of characters that no error text
// contains, so that the checks below can see any of them leak.
TEST(ClientCreate, PasswordThatSaslPrepRefusesFailsScramSha256AndNegotiation) {
  const std::string prohibited = "\x07\xCE\xB6";  // BEL, Greek zeta
  const std::string bad_bidi =
      "\xD8\xA7\xD9\xA1"
      "1";  // Arabic alef, Arabic one, then a European 1
  const std::string with_nul("\xCE\xB6\0\xCE\xB6", 5);
  const std::string prefix = "the password cannot be prepared with SASLprep: ";
  for (const std::string& pw : {prohibited, bad_bidi, with_nul}) {
    for (const std::string& mech : {std::string("SCRAM-SHA-256"), std::string()}) {
      Error err = CreateError(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred(mech, "", pw)));
      ASSERT_TRUE(err) << mech;
      const std::string& msg = err.Message();
      std::string want =
          mech.empty() ? "failed to create internal authenticator: " + prefix : prefix;
      EXPECT_EQ(msg.rfind(want, 0), 0u) << msg;
      EXPECT_GT(msg.size(), want.size()) << "the reason is missing";
      for (char ch : pw)
        EXPECT_EQ(msg.find(ch), std::string::npos) << "byte " << int(ch) << " in: " << msg;
    }
    // SCRAM-SHA-1 does not prepare the password.
    EXPECT_NE(
        MustCreate(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("SCRAM-SHA-1", "", pw))),
        nullptr);
  }
  // The string's credential is prepared the same way.
  Error err =
      CreateError(ClientOptions().ApplyURI(NowhereUri("authMechanism=SCRAM-SHA-256", "bob:%07@")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  // A password SASLprep maps (a no-break space) is fine.
  EXPECT_NE(
      MustCreate(
          ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("SCRAM-SHA-256", "", "a\xC2\xA0z"))),
      nullptr);
}

// The configured password, from the string and from the file, never shows in
// a creation error, whichever check fails.
TEST(ClientCreate, ErrorsNeverShowThePassword) {
  const std::string pw = kSecret;
  struct Case {
    std::string uri;
    std::optional<Credential> cred;
  } cases[] = {
      {"http://bob:" + pw + "@127.0.0.1/", std::nullopt},
      // libmongoc quotes a password with unescaped characters in its own text.
      {"mongodb://bob:" + pw + ":x@127.0.0.1/", std::nullopt},
      {"mongodb://bob:" + pw + ":x@127.0.0.1/", Cred("SCRAM-SHA-256", "", pw)},
      {"mongodb://bob:" + pw + "@x@127.0.0.1/", std::nullopt},
      {"mongodb://bob:" + pw + "@127.0.0.1:1,127.0.0.1:2/?directConnection=true", std::nullopt},
      {NowhereUri("", "bob:" + pw + "@"), Cred("scram-sha-1", "", pw)},
      {NowhereUri("", "bob:" + pw + "@"), Cred("GSSAPI", "", pw)},
      {NowhereUri("", "bob:" + pw + "@"), Cred("MONGODB-AWS", "", pw)},
      {NowhereUri("authMechanism=" + pw, "bob:" + pw + "@"), std::nullopt},
      {NowhereUri(), Cred(pw, "", pw)},  // the password as the mechanism's name
      {NowhereUri("heartbeatFrequencyMS=" + pw), Cred("SCRAM-SHA-1", "", pw)},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    if (c.cred) opts.SetAuth(*c.cred);
    Error err = CreateError(opts);
    ASSERT_TRUE(err) << RedactUri(c.uri);
    EXPECT_EQ(err.Message().find(pw), std::string::npos) << err.Message();
  }
  // The masked text still says what went wrong.
  Error err = CreateError(ClientOptions().ApplyURI("mongodb://bob:" + pw + ":x@127.0.0.1/"));
  EXPECT_NE(err.Message().find("******"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().rfind("error parsing uri: ", 0), 0u) << err.Message();
}

TEST(ClientCreate, RefusesDurationsItCannotHonour) {
  struct Case {
    const char* name;
    ClientOptions opts;
  } cases[] = {
      {"negative connect", ClientOptions().ApplyURI(NowhereUri()).SetConnectTimeout(NsLimit(-1))},
      {"negative socket",
       ClientOptions().ApplyURI(NowhereUri()).SetSocketTimeout(NsLimit(-5 * kNsPerMs))},
      {"negative selection",
       ClientOptions().ApplyURI(NowhereUri()).SetServerSelectionTimeout(NsLimit(-kNsPerMs))},
      {"zero heartbeat", ClientOptions().ApplyURI(NowhereUri()).SetHeartbeatInterval(Ns(0))},
      {"zero upkeep interval", ClientOptions().ApplyURI(NowhereUri()).SetPoolUpkeepInterval(Ns(0))},
      {"negative heartbeat",
       ClientOptions().ApplyURI(NowhereUri()).SetHeartbeatInterval(Ns(-kNsPerMs))},
      {"zero limit",
       ClientOptions().ApplyURI(NowhereUri()).SetSocketTimeout(Limit(std::chrono::seconds(0)))},
  };
  for (const Case& c : cases) EXPECT_TRUE(CreateError(c.opts)) << c.name;
}

// ---- What libmongoc ends up with ----------------------------------------------

TEST(ClientSettings, DurationsMapToLibmongocMilliseconds) {
  using Settings = Client::Settings;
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
    auto client = MustCreate(opts);
    ASSERT_NE(client, nullptr) << c.name;
    std::optional<int32_t> got = client->EffectiveSettings().*c.field;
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
    auto client = MustCreate(opts);
    ASSERT_NE(client, nullptr) << c.name;
    Client::Settings s = client->EffectiveSettings();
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
    auto client = MustCreate(opts);
    ASSERT_NE(client, nullptr) << c.name;
    Client::Settings s = client->EffectiveSettings();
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
  EXPECT_EQ(client->EffectiveSettings().auth_source, "admin");
  // Without the file's credential the string's own rules apply.
  auto from_string = MustCreate(ClientOptions().ApplyURI("mongodb://u:p@127.0.0.1:1/sales"));
  ASSERT_NE(from_string, nullptr);
  EXPECT_EQ(from_string->EffectiveSettings().auth_source, "sales");
}

TEST(ClientSettings, EffectiveUriMasksThePassword) {
  auto client = MustCreate(
      ClientOptions()
          .ApplyURI(NowhereUri("connectTimeoutMS=5", std::string("bob:") + kSecret + "@"))
          .SetMaxPoolSize(3));
  ASSERT_NE(client, nullptr);
  std::string uri = client->EffectiveUri();
  EXPECT_EQ(uri.find(kSecret), std::string::npos) << uri;
  EXPECT_NE(uri.find("bob:******@127.0.0.1:"), std::string::npos) << uri;
  EXPECT_NE(uri.find("connecttimeoutms=5"), std::string::npos) << uri;
  EXPECT_NE(uri.find("maxpoolsize=2147483647"), std::string::npos) << uri;
}

// ---- Refused before sending -----------------------------------------------------

// Refused in the client: nothing is sent, so no server is even needed.
TEST(ClientUpdate, EmptyDatabaseNameIsRefusedBeforeSending) {
  auto client = MustCreate(
      ClientOptions().ApplyURI(NowhereUri()).SetServerSelectionTimeout(NsLimit(3000 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  Document filter, update, fields;
  filter.AppendInt64("_id", 1);
  fields.AppendInt32("x", 1);
  update.AppendDocument("$set", fields);
  const auto start = steady_clock::now();
  Error err = client->UpdateOne(Client::Slot(), "", "kv", filter, update, true);
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the database name is empty"), std::string::npos) << err.Message();
  EXPECT_EQ(err.Kind(), platform::ErrorKind::kRefused) << "counted as sent";
  EXPECT_LT(took.count(), 1000) << "waited for a server";
}

// libmongoc's own log lines never reach standard error.
TEST(ClientInit, LibmongocLogsNothing) {
  platform::mongo::Initialize();
  char path[] = "/tmp/dbstress-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  dup2(fd, STDERR_FILENO);
  {
    // Each of these makes libmongoc log: a direct line, an unknown option,
    // a deprecated option, and a server that cannot be reached.
    mongoc_log(MONGOC_LOG_LEVEL_WARNING, "test", "a line that must not be seen");
    auto client = MustCreate(
        ClientOptions()
            .ApplyURI(NowhereUri("noSuchOption=1&minPoolSize=2&serverSelectionTimeoutMS=600"))
            .SetMinPoolSize(0));
    if (client) {
      EXPECT_TRUE(client->Ping());
    }
  }
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  close(fd);
  unlink(path);
  EXPECT_EQ(text.str(), "");
}

}  // namespace
