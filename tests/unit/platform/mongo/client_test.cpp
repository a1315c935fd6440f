/*
 * Tests what the MongoDB client adapter refuses before any server is reached: connection strings,
 * credentials and durations that creation rejects, an update with an empty database name, and
 * libmongoc's logging. Most cases only build a ClientOptions and read the error from CreateError
 * or UriError, so they need no running server. Each error message is checked by its exact text or
 * its start, and several tests also check that a configured password never appears in it. The
 * logging test points standard error at a temporary file and expects the file to stay empty.
 */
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

#include "platform/mongo/redact.h"
#include "tests/unit/support/ferretdb_server.h"
#include "tests/unit/support/mongo_client.h"

namespace {

using namespace testing_support::mongo_client;
using platform::mongo::RedactUri;

// ---- Creation failures -------------------------------------------------------

TEST(ClientCreate, RefusesWhatTheClientCannotUse) {
  // One creation that must fail; `prefix` is for errors whose text ends with a cause from
  // libmongoc that the test does not pin down.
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
  // Each case gets fresh options, and a file credential is set only when the case has one, so the
  // string's own credential is what gets checked otherwise.
  for (const Case& c : cases) {
    ClientOptions opts;
    opts.ApplyURI(c.uri);
    if (c.cred) opts.SetAuth(*c.cred);
    Error err = CreateError(opts);
    ASSERT_TRUE(err) << c.name;
    // rfind at position 0 matches only at the start; the length check proves that some cause
    // follows the fixed words.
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
  // The short selection timeout keeps any accepted list from waiting long on hosts that do not
  // answer.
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
    // Only the first 60 characters and the size go into failure messages, so a failing 100000-host
    // case does not print megabytes.
    const std::string what =
        c.uri.substr(0, 60) + "... (" + std::to_string(c.uri.size()) + " bytes)";
    if (c.expected.empty()) {
      EXPECT_FALSE(err) << what << ": " << err.Message();
      continue;
    }
    // Every refused list has the same opening words, followed by the host count and the limit.
    EXPECT_EQ(err.Message().rfind("error parsing uri: the connection string ", 0), 0u)
        << what << ": " << err.Message();
    EXPECT_NE(err.Message().find(c.expected), std::string::npos) << what << ": " << err.Message();
    EXPECT_EQ(CreateError(opts).Message(), err.Message()) << what;
  }
}

// Passwords that SASLprep refuses, made of characters that no error text
// contains, so that the checks below can see any of them leak.
TEST(ClientCreate, PasswordThatSaslPrepRefusesFailsScramSha256AndNegotiation) {
  const std::string prohibited = "\x07\xCE\xB6";  // BEL, Greek zeta
  const std::string bad_bidi =
      "\xD8\xA7\xD9\xA1"
      "1";  // Arabic alef, Arabic one, then a European 1
  // The explicit length of 5 keeps the embedded NUL; built from the literal alone, the string
  // would stop before it.
  const std::string with_nul("\xCE\xB6\0\xCE\xB6", 5);
  const std::string prefix = "the password cannot be prepared with SASLprep: ";
  for (const std::string& pw : {prohibited, bad_bidi, with_nul}) {
    // An empty mechanism means negotiation, whose error wraps the SASLprep message in "failed to
    // create internal authenticator: ".
    for (const std::string& mech : {std::string("SCRAM-SHA-256"), std::string()}) {
      Error err = CreateError(ClientOptions().ApplyURI(NowhereUri()).SetAuth(Cred(mech, "", pw)));
      ASSERT_TRUE(err) << mech;
      const std::string& msg = err.Message();
      std::string want =
          mech.empty() ? "failed to create internal authenticator: " + prefix : prefix;
      EXPECT_EQ(msg.rfind(want, 0), 0u) << msg;
      EXPECT_GT(msg.size(), want.size()) << "the reason is missing";
      // Each byte is looked for on its own, so a leak of even one byte of the password fails the
      // check.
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
  // The "%07" in the user info is the percent-escaped form of the same control byte that
  // `prohibited` starts with.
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
  // Every case below must fail creation, each at a different check, with the password placed where
  // that check's error text could echo it.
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
    // The failure message goes through RedactUri, so a failing case does not print the password
    // itself.
    ASSERT_TRUE(err) << RedactUri(c.uri);
    EXPECT_EQ(err.Message().find(pw), std::string::npos) << err.Message();
  }
  // The masked text still says what went wrong.
  Error err = CreateError(ClientOptions().ApplyURI("mongodb://bob:" + pw + ":x@127.0.0.1/"));
  // The asterisks stand where libmongoc's text would have quoted the password.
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
  // Only the refusal is checked here, not its wording.
  for (const Case& c : cases) EXPECT_TRUE(CreateError(c.opts)) << c.name;
}

// ---- Refused before sending -----------------------------------------------------

// Refused in the client: nothing is sent, so no server is even needed.
TEST(ClientUpdate, EmptyDatabaseNameIsRefusedBeforeSending) {
  // The 3000 ms selection timeout means that any wait for a server would break the 1000 ms bound
  // checked at the end.
  auto client = MustCreate(
      ClientOptions().ApplyURI(NowhereUri()).SetServerSelectionTimeout(NsLimit(3000 * kNsPerMs)));
  ASSERT_NE(client, nullptr);
  Document filter, update, fields;
  filter.AppendInt64("_id", 1);
  fields.AppendInt32("x", 1);
  update.AppendDocument("$set", fields);
  const auto start = steady_clock::now();
  Error err = client->UpdateOne(Client::Slot(), "", "kv", filter, update, {.upsert = true});
  const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - start);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("the database name is empty"), std::string::npos) << err.Message();
  // An empty database name is classed as kRefused, so it is not counted as an operation that was
  // sent.
  EXPECT_EQ(platform::mongo::KindOf(err), platform::mongo::ErrorKind::kRefused)
      << "counted as sent";
  EXPECT_LT(took.count(), 1000) << "waited for a server";
}

// libmongoc's own log lines never reach standard error.
TEST(ClientInit, LibmongocLogsNothing) {
  // Initialize runs first, so whatever it sets up for libmongoc is in place before the log calls
  // below.
  platform::mongo::Initialize();
  char path[] = "/tmp/dbstress-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Flushing first sends anything already buffered to the real standard error; the dup keeps a
  // descriptor for restoring it afterwards.
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  // From here on, both stdio writes and raw writes to descriptor 2 land in the temporary file.
  dup2(fd, STDERR_FILENO);
  {
    // Each of these makes libmongoc log: a direct line, an unknown option,
    // a deprecated option, and a server that cannot be reached.
    mongoc_log(MONGOC_LOG_LEVEL_WARNING, "test", "a line that must not be seen");
    auto client = MustCreate(
        ClientOptions()
            .ApplyURI(NowhereUri("noSuchOption=1&minPoolSize=2&serverSelectionTimeoutMS=600"))
            .SetMinPoolSize(0));
    // With no server to reach, the ping fails after 600 ms of selection, which gives libmongoc its
    // chance to log the unreachable server.
    if (client) {
      EXPECT_TRUE(client->Ping());
    }
  }
  // Flush again before restoring, so that any line still in stdio's buffer reaches the file and is
  // counted.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The descriptor is closed only after the text is read, and unlink removes the temporary file.
  close(fd);
  unlink(path);
  // Any byte at all in the file means some libmongoc line got through.
  EXPECT_EQ(text.str(), "");
}

}  // namespace
