#include "platform/mongo_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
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

#include "tests/unit/ferretdb_server.h"

namespace {

using platform::Error;
using platform::mongo::Client;
using platform::mongo::ClientOptions;
using platform::mongo::Credential;
using platform::mongo::Document;
using platform::mongo::RedactUri;
using testing_support::FerretDbServer;
using testing_support::FreePort;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int32_t kMaxMs = std::numeric_limits<int32_t>::max();
constexpr int64_t kNsPerMs = 1000000;
// A password no text may ever show.
constexpr const char* kSecret = "Zq7-Secr3t-Pw";

// A connection string for a host nobody listens on; creating a client never
// waits for a server, so the options can be checked without one.
std::string NowhereUri(const std::string& options = "", const std::string& userinfo = "") {
  static const uint16_t port = FreePort();
  return "mongodb://" + userinfo + "127.0.0.1:" + std::to_string(port) + "/" +
         (options.empty() ? "" : "?" + options);
}

std::unique_ptr<Client> MustCreate(const ClientOptions& opts) {
  auto [client, err] = Client::Create(opts);
  EXPECT_FALSE(err) << err.message();
  return std::move(client);
}

Error CreateError(const ClientOptions& opts) {
  auto [client, err] = Client::Create(opts);
  EXPECT_EQ(client, nullptr);
  return err;
}

template <typename Pred>
bool Eventually(Pred pred, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// ---- Connection string masking ----------------------------------------------

TEST(RedactUri, MasksOnlyThePasswordOfTheUserInformation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mongodb://user:pw@host:27017/db?w=1", "mongodb://user:******@host:27017/db?w=1"},
      {"mongodb+srv://user:p%40ss@cluster.example.com/", "mongodb+srv://user:******@cluster.example.com/"},
      {"mongodb://user@host/", "mongodb://user@host/"},
      {"mongodb://user:@host/", "mongodb://user:@host/"},
      {"mongodb://host1,host2/?replicaSet=rs", "mongodb://host1,host2/?replicaSet=rs"},
      {"mongodb://host/?appname=a@b:c", "mongodb://host/?appname=a@b:c"},
      // Unescaped characters that no parser accepts are masked all the same.
      {"mongodb://user:pa:ss@host/", "mongodb://user:******@host/"},
      {"mongodb://user:p@ss@host/", "mongodb://user:******@host/"},
      {"mongodb://user:pa/ss@host/db", "mongodb://user:******@host/db"},
      {"http://user:pw@host/", "http://user:******@host/"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUri(c.in), c.out) << c.in;
}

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
      {"direct to two hosts", "mongodb://127.0.0.1:1,127.0.0.1:2/?directConnection=true", std::nullopt,
       "a direct connection cannot be made if multiple hosts are specified", false},
      {"lower-case SCRAM", NowhereUri(), Cred("scram-sha-256"), "unknown authenticator: scram-sha-256", false},
      {"lower-case PLAIN", NowhereUri(), Cred("plain"), "unknown authenticator: plain", false},
      {"unknown", NowhereUri(), Cred("KERBEROS"), "unknown authenticator: KERBEROS", false},
      {"trailing blank", NowhereUri(), Cred("SCRAM-SHA-1 "), "unknown authenticator: SCRAM-SHA-1 ", false},
      {"GSSAPI", NowhereUri(), Cred("GSSAPI"), "GSSAPI support was not enabled when dbstress was built",
       false},
      {"AWS, empty source", NowhereUri(), Cred("MONGODB-AWS"), "MONGODB-AWS source must be empty or $external",
       false},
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
      EXPECT_EQ(err.message().rfind(c.expected, 0), 0u) << c.name << ": " << err.message();
      EXPECT_GT(err.message().size(), c.expected.size()) << c.name << ": the cause is missing";
    } else {
      EXPECT_EQ(err.message(), c.expected) << c.name;
    }
  }
}

TEST(ClientCreate, AwsWithExternalSourceIsAccepted) {
  auto client = MustCreate(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("MONGODB-AWS", "$external")));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->EffectiveSettings().auth_source, "$external");
  // In the string, leaving the source out is as good as naming $external.
  EXPECT_NE(MustCreate(ClientOptions().ApplyURI(NowhereUri("authMechanism=MONGODB-AWS"))), nullptr);
  EXPECT_TRUE(CreateError(ClientOptions().ApplyURI(NowhereUri("authMechanism=MONGODB-AWS&authSource=admin"))));
}

// Passwords that SASLprep refuses, made of characters that no error text
// contains, so that the checks below can see any of them leak.
TEST(ClientCreate, PasswordThatSaslPrepRefusesFailsScramSha256AndNegotiation) {
  const std::string prohibited = "\x07\xCE\xB6";        // BEL, Greek zeta
  const std::string bad_bidi = "\xD8\xA7\xD9\xA1" "1";  // Arabic alef, Arabic one, then a European 1
  const std::string with_nul("\xCE\xB6\0\xCE\xB6", 5);
  const std::string prefix = "the password cannot be prepared with SASLprep: ";
  for (const std::string& pw : {prohibited, bad_bidi, with_nul}) {
    for (const std::string& mech : {std::string("SCRAM-SHA-256"), std::string()}) {
      Error err = CreateError(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred(mech, "", pw)));
      ASSERT_TRUE(err) << mech;
      const std::string& msg = err.message();
      std::string want = mech.empty() ? "failed to create internal authenticator: " + prefix : prefix;
      EXPECT_EQ(msg.rfind(want, 0), 0u) << msg;
      EXPECT_GT(msg.size(), want.size()) << "the reason is missing";
      for (char ch : pw) EXPECT_EQ(msg.find(ch), std::string::npos) << "byte " << int(ch) << " in: " << msg;
    }
    // SCRAM-SHA-1 does not prepare the password.
    EXPECT_NE(MustCreate(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("SCRAM-SHA-1", "", pw))), nullptr);
  }
  // The string's credential is prepared the same way.
  Error err = CreateError(ClientOptions().ApplyURI(NowhereUri("authMechanism=SCRAM-SHA-256", "bob:%07@")));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(prefix, 0), 0u) << err.message();
  // A password SASLprep maps (a no-break space) is fine.
  EXPECT_NE(MustCreate(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred("SCRAM-SHA-256", "", "a\xC2\xA0z"))),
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
    EXPECT_EQ(err.message().find(pw), std::string::npos) << err.message();
  }
  // The masked text still says what went wrong.
  Error err = CreateError(ClientOptions().ApplyURI("mongodb://bob:" + pw + ":x@127.0.0.1/"));
  EXPECT_NE(err.message().find("******"), std::string::npos) << err.message();
  EXPECT_EQ(err.message().rfind("error parsing uri: ", 0), 0u) << err.message();
}

TEST(ClientCreate, RefusesDurationsItCannotHonour) {
  struct Case {
    const char* name;
    ClientOptions opts;
  } cases[] = {
      {"negative connect", ClientOptions().ApplyURI(NowhereUri()).SetConnectTimeout(-1)},
      {"negative socket", ClientOptions().ApplyURI(NowhereUri()).SetSocketTimeout(-5 * kNsPerMs)},
      {"negative selection", ClientOptions().ApplyURI(NowhereUri()).SetServerSelectionTimeout(-kNsPerMs)},
      {"zero heartbeat", ClientOptions().ApplyURI(NowhereUri()).SetHeartbeatInterval(0)},
      {"zero upkeep interval", ClientOptions().ApplyURI(NowhereUri()).SetPoolUpkeepInterval(0)},
      {"negative heartbeat", ClientOptions().ApplyURI(NowhereUri()).SetHeartbeatInterval(-kNsPerMs)},
  };
  for (const Case& c : cases) EXPECT_TRUE(CreateError(c.opts)) << c.name;
}

// ---- What libmongoc ends up with ----------------------------------------------

TEST(ClientSettings, DurationsMapToLibmongocMilliseconds) {
  using Settings = Client::Settings;
  using Field = std::optional<int32_t> Settings::*;
  using Setter = ClientOptions& (ClientOptions::*)(int64_t);
  struct Case {
    const char* name;
    const char* uri_options;
    Setter setter;         // null: not set
    int64_t ns;
    Field field;
    int32_t expected_ms;
  };
  const Setter connect = &ClientOptions::SetConnectTimeout;
  const Setter socket = &ClientOptions::SetSocketTimeout;
  const Setter selection = &ClientOptions::SetServerSelectionTimeout;
  const Setter heartbeat = &ClientOptions::SetHeartbeatInterval;
  const Case cases[] = {
      // Connect timeout: 30 s unless the string says otherwise.
      {"connect default", "", nullptr, 0, &Settings::connect_timeout_ms, 30000},
      {"connect from string", "connectTimeoutMS=1234", nullptr, 0, &Settings::connect_timeout_ms, 1234},
      {"connect string 0", "connectTimeoutMS=0", nullptr, 0, &Settings::connect_timeout_ms, kMaxMs},
      {"connect set over string", "connectTimeoutMS=1234", connect, 500 * kNsPerMs,
       &Settings::connect_timeout_ms, 500},
      {"connect 0", "connectTimeoutMS=1234", connect, 0, &Settings::connect_timeout_ms, kMaxMs},
      {"connect 1 ns", "", connect, 1, &Settings::connect_timeout_ms, 1},
      {"connect 1.5 ms", "", connect, 1500000, &Settings::connect_timeout_ms, 2},
      {"connect above int32", "", connect, (int64_t{kMaxMs} + 1) * kNsPerMs, &Settings::connect_timeout_ms,
       kMaxMs},
      {"connect at int64 top", "", connect, std::numeric_limits<int64_t>::max(),
       &Settings::connect_timeout_ms, kMaxMs},
      // Socket timeout: no limit unless the string says otherwise.
      {"socket default", "", nullptr, 0, &Settings::socket_timeout_ms, kMaxMs},
      {"socket from string", "socketTimeoutMS=4321", nullptr, 0, &Settings::socket_timeout_ms, 4321},
      {"socket string 0", "socketTimeoutMS=0", nullptr, 0, &Settings::socket_timeout_ms, kMaxMs},
      {"socket set", "socketTimeoutMS=4321", socket, 700 * kNsPerMs, &Settings::socket_timeout_ms, 700},
      {"socket 0", "socketTimeoutMS=4321", socket, 0, &Settings::socket_timeout_ms, kMaxMs},
      // Server selection: 30 s unless the string says otherwise.
      {"selection default", "", nullptr, 0, &Settings::server_selection_timeout_ms, 30000},
      {"selection from string", "serverSelectionTimeoutMS=2500", nullptr, 0,
       &Settings::server_selection_timeout_ms, 2500},
      {"selection string 0", "serverSelectionTimeoutMS=0", nullptr, 0, &Settings::server_selection_timeout_ms,
       kMaxMs},
      {"selection set", "serverSelectionTimeoutMS=2500", selection, 2000 * kNsPerMs,
       &Settings::server_selection_timeout_ms, 2000},
      {"selection 0", "serverSelectionTimeoutMS=2500", selection, 0, &Settings::server_selection_timeout_ms,
       kMaxMs},
      // Heartbeat: 10 s unless the string says otherwise; never below 500 ms.
      {"heartbeat default", "", nullptr, 0, &Settings::heartbeat_frequency_ms, 10000},
      {"heartbeat from string", "heartbeatFrequencyMS=700", nullptr, 0, &Settings::heartbeat_frequency_ms,
       700},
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
    if (c.setter) (opts.*c.setter)(c.ns);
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
      {"negotiated", Credential{"", "", "fileuser", "filepw"}, "fileuser", "filepw", std::nullopt, "admin",
       "{ }"},
      {"SCRAM-SHA-1 with a source", Credential{"SCRAM-SHA-1", "users", "fileuser", "filepw"}, "fileuser",
       "filepw", "SCRAM-SHA-1", "users", "{ }"},
      {"MONGODB-CR", Credential{"MONGODB-CR", "", "fileuser", "filepw"}, "fileuser", "filepw", "MONGODB-CR",
       "admin", "{ }"},
      {"PLAIN", Credential{"PLAIN", "", "fileuser", "filepw"}, "fileuser", "filepw", "PLAIN", "$external",
       "{ }"},
      {"X509", Credential{"MONGODB-X509", "", "", "ignored"}, std::nullopt, std::nullopt, "MONGODB-X509",
       "$external", "{ }"},
      {"AWS from the environment", Credential{"MONGODB-AWS", "$external", "", ""}, std::nullopt, std::nullopt,
       "MONGODB-AWS", "$external", "{ }"},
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
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(NowhereUri("connectTimeoutMS=5", std::string("bob:") + kSecret + "@"))
                               .SetMaxPoolSize(3));
  ASSERT_NE(client, nullptr);
  std::string uri = client->EffectiveUri();
  EXPECT_EQ(uri.find(kSecret), std::string::npos) << uri;
  EXPECT_NE(uri.find("bob:******@127.0.0.1:"), std::string::npos) << uri;
  EXPECT_NE(uri.find("connecttimeoutms=5"), std::string::npos) << uri;
  EXPECT_NE(uri.find("maxpoolsize=2147483647"), std::string::npos) << uri;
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
    auto client = MustCreate(ClientOptions()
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

// ---- Against a real server ---------------------------------------------------

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pw-9!x-Alice";

class ClientServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    plain_ = FerretDbServer::Start({}, &why).release();
    if (!plain_) skip_reason_ = new std::string(why);
    if (plain_) {
      auth_ = FerretDbServer::Start({kUser, kPassword, ""}, &why).release();
      if (!auth_) skip_reason_ = new std::string(why);
    }
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete auth_;
    delete skip_reason_;
    plain_ = auth_ = nullptr;
    skip_reason_ = nullptr;
  }
  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
  }

  static FerretDbServer* plain_;
  static FerretDbServer* auth_;
  static std::string* skip_reason_;
};
FerretDbServer* ClientServer::plain_ = nullptr;
FerretDbServer* ClientServer::auth_ = nullptr;
std::string* ClientServer::skip_reason_ = nullptr;

TEST_F(ClientServer, PingSucceeds) {
  auto client = MustCreate(ClientOptions().ApplyURI(plain_->Uri()).SetServerSelectionTimeout(5000 * kNsPerMs));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  EXPECT_FALSE(err) << err.message();
}

TEST_F(ClientServer, AuthenticatesWithEachMechanism) {
  const std::string userinfo = std::string(kUser) + ":" + kPassword + "@";
  const std::string wrong_userinfo = std::string(kUser) + ":wrong@";
  const std::string at = auth_->address() + "/?serverSelectionTimeoutMS=5000";
  struct Case {
    const char* name;
    std::string uri;
    std::optional<Credential> cred;
  } cases[] = {
      {"SCRAM-SHA-256", "mongodb://" + at, Credential{"SCRAM-SHA-256", "", kUser, kPassword}},
      {"SCRAM-SHA-1", "mongodb://" + at, Credential{"SCRAM-SHA-1", "", kUser, kPassword}},
      {"negotiated", "mongodb://" + at, Credential{"", "admin", kUser, kPassword}},
      {"string's credential", "mongodb://" + userinfo + at + "&authMechanism=SCRAM-SHA-256", std::nullopt},
      // The file's credential is the one used, not the string's wrong one.
      {"file over string", "mongodb://" + wrong_userinfo + at + "&authMechanism=PLAIN",
       Credential{"SCRAM-SHA-256", "", kUser, kPassword}},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    if (c.cred) opts.SetAuth(*c.cred);
    auto client = MustCreate(opts);
    ASSERT_NE(client, nullptr) << c.name;
    Error err = client->Ping();
    EXPECT_FALSE(err) << c.name << ": " << err.message();
  }
}

TEST_F(ClientServer, WrongPasswordFailsThePingWithoutShowingIt) {
  struct Case {
    const char* name;
    std::string uri;
    std::optional<Credential> cred;
  } cases[] = {
      {"file, SCRAM-SHA-256", auth_->Uri(), Credential{"SCRAM-SHA-256", "", kUser, kSecret}},
      {"file, negotiated", auth_->Uri(), Credential{"", "", kUser, kSecret}},
      {"string", "mongodb://" + std::string(kUser) + ":" + kSecret + "@" + auth_->address() + "/", std::nullopt},
      {"string's right password replaced", "mongodb://" + std::string(kUser) + ":" + kPassword + "@" +
       auth_->address() + "/", Credential{"SCRAM-SHA-1", "", kUser, kSecret}},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    if (c.cred) opts.SetAuth(*c.cred);
    opts.SetServerSelectionTimeout(5000 * kNsPerMs);
    auto client = MustCreate(opts);  // a wrong password is found only when connecting
    ASSERT_NE(client, nullptr) << c.name;
    Error err = client->Ping();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.message().find("Authentication failed"), std::string::npos) << c.name << ": " << err.message();
    EXPECT_EQ(err.message().find(kSecret), std::string::npos) << err.message();
  }
}

// libmongoc cannot make a client whose password credential has no user name;
// the client is made all the same and fails where a server would refuse it.
TEST_F(ClientServer, EmptyUserNameFailsThePingNotTheCreation) {
  for (const char* mech : {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN", ""}) {
    auto client = MustCreate(ClientOptions()
                                 .ApplyURI(auth_->Uri())
                                 .SetAuth(Credential{mech, "", "", kSecret})
                                 .SetServerSelectionTimeout(5000 * kNsPerMs));
    ASSERT_NE(client, nullptr) << mech;
    Error err = client->Ping();
    ASSERT_TRUE(err) << mech;
    EXPECT_EQ(err.message().rfind("auth error: ", 0), 0u) << err.message();
    EXPECT_EQ(err.message().find(kSecret), std::string::npos) << err.message();
    Document filter, update, fields;
    filter.AppendInt64("_id", 1);
    fields.AppendInt32("x", 1);
    update.AppendDocument("$set", fields);
    EXPECT_TRUE(client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, update, true)) << mech;
  }
  // With no server to refuse it, the selection fails first.
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(NowhereUri())
                               .SetAuth(Credential{"SCRAM-SHA-256", "", "", ""})
                               .SetServerSelectionTimeout(500 * kNsPerMs));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("server selection error: ", 0), 0u) << err.message();
}

TEST_F(ClientServer, UnreachableServerFailsAfterTheSelectionTimeout) {
  const uint16_t port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto client = MustCreate(ClientOptions()
                               .ApplyURI("mongodb://bob:" + std::string(kSecret) + "@" + address + "/")
                               .SetServerSelectionTimeout(2000 * kNsPerMs));
  ASSERT_NE(client, nullptr);
  const auto start = steady_clock::now();
  Error err = client->Ping();
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_TRUE(err);
  EXPECT_GE(took.count(), 1900);
  EXPECT_LE(took.count(), 4000);
  const std::string& msg = err.message();
  const std::string head = "server selection error: server selection timeout, current topology: { ";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_EQ(msg.substr(msg.size() - 2), " }") << msg;
  EXPECT_NE(msg.find("Addr: " + address + ", Type: Unknown, Average RTT: "), std::string::npos) << msg;
  EXPECT_NE(msg.find("Last error: "), std::string::npos) << msg;
  EXPECT_NE(msg.find(address, msg.find("Last error: ")), std::string::npos) << "the error names the host: " << msg;
  EXPECT_EQ(msg.find(kSecret), std::string::npos) << msg;
}

// The ping goes to a server that matches the client's read preference.
TEST(ClientReadPreference, PingHonoursTheStringsReadPreference) {
  std::string why;
  auto rs = FerretDbServer::Start({"", "", "rs0"}, &why);
  if (!rs) GTEST_SKIP() << why;
  const std::string base = rs->Uri("replicaSet=rs0&serverSelectionTimeoutMS=1000");
  for (const char* ok_mode : {"", "&readPreference=primary", "&readPreference=primaryPreferred"}) {
    auto client = MustCreate(ClientOptions().ApplyURI(base + ok_mode));
    ASSERT_NE(client, nullptr);
    Error err = client->Ping();
    EXPECT_FALSE(err) << ok_mode << ": " << err.message();
  }
  // The only server is the primary: nothing matches "secondary".
  auto client = MustCreate(ClientOptions().ApplyURI(base + "&readPreference=secondary"));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("Type: ReplicaSetWithPrimary, Servers: [{ Addr: " + rs->address() +
                               ", Type: RSPrimary"),
            std::string::npos)
      << err.message();
}

TEST_F(ClientServer, UpdateOneUpsertsAndReportsWriteErrors) {
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(auth_->Uri())
                               .SetAuth(Credential{"SCRAM-SHA-256", "", kUser, kPassword})
                               .SetServerSelectionTimeout(5000 * kNsPerMs));
  ASSERT_NE(client, nullptr);
  Document filter;
  filter.AppendInt64("_id", 42);
  Document fields;
  fields.AppendUtf8("data", "aaa");
  Document update;
  update.AppendDocument("$set", fields);
  Error err = client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, update, true);
  ASSERT_FALSE(err) << err.message();

  // Read it back with libmongoc directly.
  mongoc_uri_t* uri = mongoc_uri_new(auth_->Uri().c_str());
  mongoc_uri_set_username(uri, kUser);
  mongoc_uri_set_password(uri, kPassword);
  mongoc_client_t* raw = mongoc_client_new_from_uri(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(raw, "adapter_test", "kv");
  bson_error_t berr;
  bson_t filter_view;
  ASSERT_TRUE(bson_init_static(&filter_view, filter.Bytes().data(), filter.Bytes().size()));
  int64_t n = mongoc_collection_count_documents(coll, &filter_view, nullptr, nullptr, nullptr, &berr);
  EXPECT_EQ(n, 1) << berr.message;
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(raw);
  mongoc_uri_destroy(uri);

  // A write error in the server's reply is a failure.
  Document bad_inc;
  bad_inc.AppendUtf8("data", "not a number");
  Document bad;
  bad.AppendDocument("$inc", bad_inc);
  err = client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, bad, true);
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.message().empty());
  // An update without operators is refused before it is sent.
  Document plain;
  plain.AppendUtf8("data", "x");
  EXPECT_TRUE(client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, plain, true));
}

TEST(ClientTls, PingsOverTls) {
  std::string why;
  FerretDbServer::Options options;
  options.tls = true;
  auto server = FerretDbServer::Start(options, &why);
  if (!server) GTEST_SKIP() << why;
  const std::string base = "mongodb://127.0.0.1:" + std::to_string(server->tls_port()) +
                           "/?tls=true&serverSelectionTimeoutMS=1500";
  auto client = MustCreate(ClientOptions().ApplyURI(base + "&tlsCAFile=" + server->ca_file()));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  EXPECT_FALSE(err) << err.message();
  // Without trusting the certificate the handshake fails: TLS is in use.
  auto untrusting = MustCreate(ClientOptions().ApplyURI(base));
  ASSERT_NE(untrusting, nullptr);
  err = untrusting->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("server selection error: ", 0), 0u) << err.message();
}

// ---- The pool, seen as the server's connections ---------------------------------

// Connections a client holds when it is idle: its monitoring, which opens as
// soon as the client starts.
int MonitoringConnections(const FerretDbServer& server) {
  int before = server.Connections();
  auto client = MustCreate(ClientOptions().ApplyURI(server.Uri()).SetMinPoolSize(0));
  if (!client) return -1;
  Eventually([&] { return server.Connections() > before; }, milliseconds(3000));
  std::this_thread::sleep_for(milliseconds(300));
  int n = server.Connections() - before;
  return n;
}

TEST(ClientPool, MinPoolSizeOpensConnectionsInTheBackground) {
  std::string why;
  auto server = FerretDbServer::Start({kUser, kPassword, ""}, &why);
  if (!server) GTEST_SKIP() << why;
  const int monitoring = MonitoringConnections(*server);
  ASSERT_GE(monitoring, 1);
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 0; }, milliseconds(3000)));

  constexpr int kMin = 5;
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(server->Uri("minPoolSize=1"))
                               .SetAuth(Credential{"SCRAM-SHA-256", "", kUser, kPassword})
                               .SetMinPoolSize(kMin)
                               .SetMaxPoolSize(2));
  ASSERT_NE(client, nullptr);
  // No operation has run: the upkeep alone opens them.
  EXPECT_TRUE(Eventually([&] { return server->Connections() == monitoring + kMin; }, milliseconds(5000)))
      << server->Connections() << " connections";
  // They stay open, and operations use them rather than opening more.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_EQ(server->Connections(), monitoring + kMin);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(client->Ping());
  EXPECT_EQ(server->Connections(), monitoring + kMin);
}

// The upkeep runs again and again: connections the server dropped are opened
// anew at its next round.
TEST(ClientPool, UpkeepReopensConnectionsTheServerDropped) {
  std::string why;
  auto server = FerretDbServer::Start({}, &why);
  if (!server) GTEST_SKIP() << why;
  const int monitoring = MonitoringConnections(*server);
  ASSERT_GE(monitoring, 1);
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 0; }, milliseconds(3000)));

  constexpr int kMin = 3;
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(server->Uri("heartbeatFrequencyMS=500"))
                               .SetMinPoolSize(kMin)
                               .SetPoolUpkeepInterval(300 * kNsPerMs));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Eventually([&] { return server->Connections() == monitoring + kMin; }, milliseconds(5000)))
      << server->Connections() << " connections";

  ASSERT_TRUE(server->Restart(&why)) << why;
  EXPECT_TRUE(Eventually([&] { return server->Connections() == monitoring + kMin; }, milliseconds(8000)))
      << server->Connections() << " connections after the restart";
}

// Runs `threads` threads that each upsert `per_thread` documents of 18000 bytes
// at once through `client`.
void Hammer(Client& client, int threads, int per_thread) {
  std::vector<uint8_t> payload(18000, 'a');
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) {
        Document filter;
        filter.AppendInt64("_id", t * 1000 + i);
        Document fields;
        fields.AppendBinary("data", payload.data(), payload.size());
        Document update;
        update.AppendDocument("$set", fields);
        if (client.UpdateOne(Client::Slot(), "adapter_test", "pool", filter, update, true)) ++failures;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ClientPool, MaxPoolSizeBoundsTheConnectionsOperationsOpen) {
  std::string why;
  auto server = FerretDbServer::Start({}, &why);
  if (!server) GTEST_SKIP() << why;
  const int monitoring = MonitoringConnections(*server);
  ASSERT_GE(monitoring, 1);
  ASSERT_TRUE(Eventually([&] { return server->Connections() == 0; }, milliseconds(3000)));

  struct Case {
    uint64_t max;
    const char* uri_options;
  } cases[] = {{2, "maxPoolSize=50"}, {0, "maxPoolSize=1"}};
  for (const Case& c : cases) {
    auto client = MustCreate(ClientOptions().ApplyURI(server->Uri(c.uri_options)).SetMaxPoolSize(c.max));
    ASSERT_NE(client, nullptr);
    Hammer(*client, 8, 6);
    // libmongoc never closes a client of its pool, so the connections now
    // open are all those the operations ever needed at once.
    const int used = server->Connections() - monitoring;
    if (c.max == 0) {
      EXPECT_GT(used, 2) << "without a limit, concurrent operations open more connections";
    } else {
      EXPECT_GE(used, 1);
      EXPECT_LE(used, static_cast<int>(c.max));
    }
    client.reset();
    ASSERT_TRUE(Eventually([&] { return server->Connections() == 0; }, milliseconds(3000)));
  }
}

}  // namespace
