// The MongoDB client adapter against real servers (FerretDB), and its
// connection slots.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "platform/mongo/client.h"
#include "tests/unit/support/ferretdb_server.h"
#include "tests/unit/support/mongo_client.h"

namespace {

using namespace testing_support::mongo_client;

// ---- Against a real server ---------------------------------------------------

constexpr const char* kUser = "alice";
constexpr const char* kPassword = "Pw-9!x-Alice";

class ClientServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    plain_ = FerretDbServer::Start({}, &why).release();
    if (!plain_) start_error_ = new std::string(why);
    if (plain_) {
      auth_ = FerretDbServer::Start({kUser, kPassword, ""}, &why).release();
      if (!auth_) start_error_ = new std::string(why);
    }
  }
  static void TearDownTestSuite() {
    delete plain_;
    delete auth_;
    delete start_error_;
    plain_ = auth_ = nullptr;
    start_error_ = nullptr;
  }
  // A server that cannot start fails each test: the set-up installs
  // FerretDB, so its absence is a broken set-up, not a reason to skip.
  void SetUp() override {
    if (start_error_) FAIL() << *start_error_;
  }

  static FerretDbServer* plain_;
  static FerretDbServer* auth_;
  static std::string* start_error_;
};
FerretDbServer* ClientServer::plain_ = nullptr;
FerretDbServer* ClientServer::auth_ = nullptr;
std::string* ClientServer::start_error_ = nullptr;

TEST_F(ClientServer, PingSucceeds) {
  auto client = MustCreate(
      ClientOptions().ApplyURI(plain_->Uri()).SetServerSelectionTimeout(NsLimit(5000 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(ClientServer, AuthenticatesWithEachMechanism) {
  const std::string userinfo = std::string(kUser) + ":" + kPassword + "@";
  const std::string wrong_userinfo = std::string(kUser) + ":wrong@";
  const std::string at = auth_->Address() + "/?serverSelectionTimeoutMS=5000";
  struct Case {
    const char* name;
    std::string uri;
    std::optional<Credential> cred;
  } cases[] = {
      {"SCRAM-SHA-256", "mongodb://" + at, Credential{"SCRAM-SHA-256", "", kUser, kPassword}},
      {"SCRAM-SHA-1", "mongodb://" + at, Credential{"SCRAM-SHA-1", "", kUser, kPassword}},
      {"negotiated", "mongodb://" + at, Credential{"", "admin", kUser, kPassword}},
      {"string's credential", "mongodb://" + userinfo + at + "&authMechanism=SCRAM-SHA-256",
       std::nullopt},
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
    EXPECT_FALSE(err) << c.name << ": " << err.Message();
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
      {"string", "mongodb://" + std::string(kUser) + ":" + kSecret + "@" + auth_->Address() + "/",
       std::nullopt},
      {"string's right password replaced",
       "mongodb://" + std::string(kUser) + ":" + kPassword + "@" + auth_->Address() + "/",
       Credential{"SCRAM-SHA-1", "", kUser, kSecret}},
  };
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    if (c.cred) opts.SetAuth(*c.cred);
    opts.SetServerSelectionTimeout(NsLimit(5000 * kNsPerMs));
    auto client = MustCreate(opts);  // a wrong password is found only when connecting
    ASSERT_NE(client, nullptr) << c.name;
    Error err = client->Ping();
    ASSERT_TRUE(err) << c.name;
    EXPECT_NE(err.Message().find("Authentication failed"), std::string::npos)
        << c.name << ": " << err.Message();
    EXPECT_EQ(err.Message().find(kSecret), std::string::npos) << err.Message();
  }
}

// libmongoc cannot make a client whose password credential has no user name;
// the client is made all the same and fails where a server would refuse it.
TEST_F(ClientServer, EmptyUserNameFailsThePingNotTheCreation) {
  for (const char* mech : {"SCRAM-SHA-256", "SCRAM-SHA-1", "PLAIN", ""}) {
    auto client = MustCreate(ClientOptions()
                                 .ApplyURI(auth_->Uri())
                                 .SetAuth(Credential{mech, "", "", kSecret})
                                 .SetServerSelectionTimeout(NsLimit(5000 * kNsPerMs)));
    ASSERT_NE(client, nullptr) << mech;
    Error err = client->Ping();
    ASSERT_TRUE(err) << mech;
    EXPECT_EQ(err.Message().rfind("auth error: ", 0), 0u) << err.Message();
    EXPECT_EQ(err.Message().find(kSecret), std::string::npos) << err.Message();
    Document filter, update, fields;
    filter.AppendInt64("_id", 1);
    fields.AppendInt32("x", 1);
    update.AppendDocument("$set", fields);
    EXPECT_TRUE(
        client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, update, {.upsert = true}))
        << mech;
  }
  // With no server to refuse it, the selection fails first.
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(NowhereUri())
                               .SetAuth(Credential{"SCRAM-SHA-256", "", "", ""})
                               .SetServerSelectionTimeout(NsLimit(500 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("server selection error: ", 0), 0u) << err.Message();
}

// A server that accepts connections but never answers: with no connect
// timeout set, the monitor gives up on it within 10 s, so a selection that
// waits longer sees why.
TEST(ClientMonitor, HungServerIsFoundWithinTheDefaultConnectTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // connections complete in the backlog; nothing ever answers
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto client = MustCreate(ClientOptions()
                               .ApplyURI("mongodb://" + address + "/")
                               .SetServerSelectionTimeout(NsLimit(12500 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Addr: " + address + ", Type: Unknown"), std::string::npos)
      << err.Message();
  EXPECT_NE(err.Message().find("Last error: "), std::string::npos)
      << "the monitor's check had not ended: " << err.Message();
}

TEST_F(ClientServer, UnreachableServerFailsAfterTheSelectionTimeout) {
  const uint16_t port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto client =
      MustCreate(ClientOptions()
                     .ApplyURI("mongodb://bob:" + std::string(kSecret) + "@" + address + "/")
                     .SetServerSelectionTimeout(NsLimit(2000 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  const auto start = steady_clock::now();
  Error err = client->Ping();
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_TRUE(err);
  EXPECT_GE(took.count(), 1900);
  EXPECT_LE(took.count(), 4000);
  const std::string& msg = err.Message();
  const std::string head = "server selection error: server selection timeout, current topology: { ";
  EXPECT_EQ(msg.rfind(head, 0), 0u) << msg;
  EXPECT_EQ(msg.substr(msg.size() - 2), " }") << msg;
  EXPECT_NE(msg.find("Addr: " + address + ", Type: Unknown, Average RTT: "), std::string::npos)
      << msg;
  EXPECT_NE(msg.find("Last error: "), std::string::npos) << msg;
  EXPECT_NE(msg.find(address, msg.find("Last error: ")), std::string::npos)
      << "the error names the host: " << msg;
  EXPECT_EQ(msg.find(kSecret), std::string::npos) << msg;
}

// The ping goes to a server that matches the client's read preference.
TEST(ClientReadPreference, PingHonoursTheStringsReadPreference) {
  std::string why;
  auto rs = FerretDbServer::Start({"", "", "rs0"}, &why);
  ASSERT_TRUE(rs) << why;
  const std::string base = rs->Uri("replicaSet=rs0&serverSelectionTimeoutMS=1000");
  for (const char* ok_mode : {"", "&readPreference=primary", "&readPreference=primaryPreferred"}) {
    auto client = MustCreate(ClientOptions().ApplyURI(base + ok_mode));
    ASSERT_NE(client, nullptr);
    Error err = client->Ping();
    EXPECT_FALSE(err) << ok_mode << ": " << err.Message();
  }
  // The only server is the primary: nothing matches "secondary".
  auto client = MustCreate(ClientOptions().ApplyURI(base + "&readPreference=secondary"));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Type: ReplicaSetWithPrimary, Servers: [{ Addr: " + rs->Address() +
                               ", Type: RSPrimary"),
            std::string::npos)
      << err.Message();
}

TEST_F(ClientServer, UpdateOneUpsertsAndReportsWriteErrors) {
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(auth_->Uri())
                               .SetAuth(Credential{"SCRAM-SHA-256", "", kUser, kPassword})
                               .SetServerSelectionTimeout(NsLimit(5000 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  Document filter;
  filter.AppendInt64("_id", 42);
  Document fields;
  fields.AppendUtf8("data", "aaa");
  Document update;
  update.AppendDocument("$set", fields);
  Error err =
      client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, update, {.upsert = true});
  ASSERT_FALSE(err) << err.Message();

  // Read it back with libmongoc directly.
  mongoc_uri_t* uri = mongoc_uri_new(auth_->Uri().c_str());
  mongoc_uri_set_username(uri, kUser);
  mongoc_uri_set_password(uri, kPassword);
  mongoc_client_t* raw = mongoc_client_new_from_uri(uri);
  mongoc_collection_t* coll = mongoc_client_get_collection(raw, "adapter_test", "kv");
  bson_error_t berr;
  bson_t* raw_filter = BCON_NEW("_id", BCON_INT64(42));
  int64_t n = mongoc_collection_count_documents(coll, raw_filter, nullptr, nullptr, nullptr, &berr);
  EXPECT_EQ(n, 1) << berr.message;
  bson_destroy(raw_filter);
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(raw);
  mongoc_uri_destroy(uri);

  // A write error in the server's reply is a failure.
  Document bad_inc;
  bad_inc.AppendUtf8("data", "not a number");
  Document bad;
  bad.AppendDocument("$inc", bad_inc);
  err = client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, bad, {.upsert = true});
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Message().empty());
  // An update without operators is refused before it is sent.
  Document plain;
  plain.AppendUtf8("data", "x");
  EXPECT_TRUE(
      client->UpdateOne(Client::Slot(), "adapter_test", "kv", filter, plain, {.upsert = true}));
}

TEST(ClientTls, PingsOverTls) {
  std::string why;
  FerretDbServer::Options options;
  options.tls = true;
  auto server = FerretDbServer::Start(options, &why);
  ASSERT_TRUE(server) << why;
  const std::string base = "mongodb://127.0.0.1:" + std::to_string(server->TlsPort()) +
                           "/?tls=true&serverSelectionTimeoutMS=1500";
  auto client = MustCreate(ClientOptions().ApplyURI(base + "&tlsCAFile=" + server->CaFile()));
  ASSERT_NE(client, nullptr);
  Error err = client->Ping();
  EXPECT_FALSE(err) << err.Message();
  // Without trusting the certificate the handshake fails: TLS is in use.
  auto untrusting = MustCreate(ClientOptions().ApplyURI(base));
  ASSERT_NE(untrusting, nullptr);
  err = untrusting->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("server selection error: ", 0), 0u) << err.Message();
}

// ---- The pool, seen as the server's connections ---------------------------------

// Connections a client holds when it is idle: its monitoring, which opens as
// soon as the client starts.
int MonitoringConnections(const FerretDbServer& server) {
  int before = server.Connections();
  auto client = MustCreate(ClientOptions().ApplyURI(server.Uri()).SetMinPoolSize(0));
  if (!client) return -1;
  Eventually([&] { return server.Connections() > before; }, milliseconds(3000));
  // The round-trip connection may come a while after the checking one (later
  // still on a loaded machine): count once the number has held for 1.5 s.
  int n = server.Connections();
  auto steady_since = std::chrono::steady_clock::now();
  const auto deadline = steady_since + milliseconds(8000);
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - steady_since < milliseconds(1500)) {
    std::this_thread::sleep_for(milliseconds(100));
    if (const int now = server.Connections(); now != n) {
      n = now;
      steady_since = std::chrono::steady_clock::now();
    }
  }
  return n - before;
}

// Whether every connection to `server` is closed within 3 s.
bool AllClosed(const FerretDbServer& server) {
  return Eventually([&] { return server.Connections() == 0; }, milliseconds(3000));
}

// A server of the test's own, started with `options`; `monitoring`: the
// connections an idle client's monitoring holds on it. Returns once none is
// open.
void StartCounted(const FerretDbServer::Options& options, std::unique_ptr<FerretDbServer>* server,
                  int* monitoring) {
  std::string why;
  *server = FerretDbServer::Start(options, &why);
  ASSERT_TRUE(*server) << why;
  *monitoring = MonitoringConnections(**server);
  ASSERT_GE(*monitoring, 1);
  ASSERT_TRUE(AllClosed(**server));
}

// libmongoc opens its round-trip connection only once the monitor streams,
// which may come after MonitoringConnections has counted: when it saw one
// connection, a second may join later. How many may still join.
int LateMonitoring(int monitoring) { return monitoring == 1 ? 1 : 0; }

// Whether the server holds exactly `pool` connections beyond the monitoring
// ones.
bool PoolHas(const FerretDbServer& server, int monitoring, int pool) {
  const int extra = server.Connections() - monitoring - pool;
  return extra >= 0 && extra <= LateMonitoring(monitoring);
}

TEST(ClientPool, MinPoolSizeOpensConnectionsInTheBackground) {
  std::unique_ptr<FerretDbServer> server;
  int monitoring = 0;
  ASSERT_NO_FATAL_FAILURE(StartCounted({kUser, kPassword, ""}, &server, &monitoring));

  constexpr int kMin = 5;
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(server->Uri("minPoolSize=1"))
                               .SetAuth(Credential{"SCRAM-SHA-256", "", kUser, kPassword})
                               .SetMinPoolSize(kMin)
                               .SetMaxPoolSize(2));
  ASSERT_NE(client, nullptr);
  // No operation has run: the upkeep alone opens them.
  EXPECT_TRUE(Eventually([&] { return PoolHas(*server, monitoring, kMin); }, milliseconds(5000)))
      << server->Connections() << " connections";
  // They stay open, and operations use them rather than opening more.
  std::this_thread::sleep_for(milliseconds(1000));
  EXPECT_TRUE(PoolHas(*server, monitoring, kMin)) << server->Connections() << " connections";
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(client->Ping());
  EXPECT_TRUE(PoolHas(*server, monitoring, kMin)) << server->Connections() << " connections";
}

// The upkeep runs again and again: connections the server dropped are opened
// anew at its next round.
TEST(ClientPool, UpkeepReopensConnectionsTheServerDropped) {
  std::unique_ptr<FerretDbServer> server;
  int monitoring = 0;
  ASSERT_NO_FATAL_FAILURE(StartCounted({}, &server, &monitoring));

  constexpr int kMin = 3;
  auto client = MustCreate(ClientOptions()
                               .ApplyURI(server->Uri("heartbeatFrequencyMS=500"))
                               .SetMinPoolSize(kMin)
                               .SetPoolUpkeepInterval(Ns(300 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Eventually([&] { return PoolHas(*server, monitoring, kMin); }, milliseconds(5000)))
      << server->Connections() << " connections";

  std::string why;
  ASSERT_TRUE(server->Restart(&why)) << why;
  EXPECT_TRUE(Eventually([&] { return PoolHas(*server, monitoring, kMin); }, milliseconds(8000)))
      << server->Connections() << " connections after the restart";
}

// The upkeep's threads start through the client's thread starter: one that
// cannot start is a logged line, never an exception, and the upkeep does
// what it can without it.
TEST(ClientPool, UpkeepThreadsThatCannotStartAreLoggedNotThrown) {
  std::atomic<int> allowed{0};
  auto starter = [&allowed](std::function<void()> body) -> platform::Result<std::thread> {
    if (allowed-- <= 0) return Error("Resource temporarily unavailable");
    return platform::StartSystemThread(std::move(body));
  };
  // No upkeep thread at all: the client is made and works all the same.
  allowed = 0;
  testing::internal::CaptureStderr();
  {
    auto client = MustCreate(ClientOptions()
                                 .ApplyURI(NowhereUri())
                                 .SetMinPoolSize(3)
                                 .SetServerSelectionTimeout(NsLimit(100 * kNsPerMs))
                                 .SetThreadStarter(starter));
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(client->Ping());
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(" [MongoClient] cannot start the pool upkeep: Resource temporarily unavailable - "),
      std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // The upkeep's own thread, but none of its helpers: it opens every
  // connection itself.
  std::unique_ptr<FerretDbServer> server;
  int monitoring = 0;
  ASSERT_NO_FATAL_FAILURE(StartCounted({}, &server, &monitoring));
  constexpr int kMin = 4;
  allowed = 1;
  testing::internal::CaptureStderr();
  {
    auto client = MustCreate(
        ClientOptions().ApplyURI(server->Uri()).SetMinPoolSize(kMin).SetThreadStarter(starter));
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(Eventually([&] { return PoolHas(*server, monitoring, kMin); }, milliseconds(5000)))
        << server->Connections() << " connections";
  }
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find(
          " [MongoClient] cannot start a pool upkeep thread: Resource temporarily unavailable"),
      std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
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
        if (client.UpdateOne(Client::Slot(), "adapter_test", "pool", filter, update,
                             {.upsert = true}))
          ++failures;
      }
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(ClientPool, MaxPoolSizeBoundsTheConnectionsOperationsOpen) {
  std::unique_ptr<FerretDbServer> server;
  int monitoring = 0;
  ASSERT_NO_FATAL_FAILURE(StartCounted({}, &server, &monitoring));

  struct Case {
    uint64_t max;
    const char* uri_options;
  } cases[] = {{2, "maxPoolSize=50"}, {0, "maxPoolSize=1"}};
  for (const Case& c : cases) {
    auto client =
        MustCreate(ClientOptions().ApplyURI(server->Uri(c.uri_options)).SetMaxPoolSize(c.max));
    ASSERT_NE(client, nullptr);
    Hammer(*client, 8, 6);
    // libmongoc never closes a client of its pool, so the connections now
    // open are all those the operations ever needed at once.
    const int used = server->Connections() - monitoring;
    if (c.max == 0) {
      EXPECT_GT(used, 2) << "without a limit, concurrent operations open more connections";
    } else {
      EXPECT_GE(used, 1);
      EXPECT_LE(used, static_cast<int>(c.max) + LateMonitoring(monitoring));
    }
    client.reset();
    ASSERT_TRUE(AllClosed(*server));
  }
}

}  // namespace
