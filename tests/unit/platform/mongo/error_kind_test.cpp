// The kind the client adapter gives an operation's failure, as the failure
// counters of the metrics count it: provoked for real against FerretDB, a
// port where nothing listens, and client-side checks.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mongo/client.h"
#include "tests/unit/support/mongo_client.h"

namespace {

using namespace testing_support::mongo_client;
using platform::mongo::ErrorKind;
using platform::mongo::KindOf;

std::unique_ptr<Client> Make(ClientOptions opts) {
  platform::Result<std::unique_ptr<Client>> client =
      Client::Create(opts.SetServerSelectionTimeout(Limit(milliseconds(3000)))
                         .SetConnectTimeout(Limit(milliseconds(1000))));
  EXPECT_TRUE(client.Ok()) << client.Error().Message();
  return client.Ok() ? std::move(*client) : nullptr;
}

Document Filter(int64_t id) {
  Document f;
  f.AppendInt64("_id", id);
  return f;
}

Document Set(const Document& fields) {
  Document u;
  u.AppendDocument("$set", fields);
  return u;
}

TEST(ClassifyError, EachFailureHasItsKind) {
  std::string why;
  std::unique_ptr<FerretDbServer> plain = FerretDbServer::Start({}, &why);
  ASSERT_TRUE(plain) << why;
  std::unique_ptr<FerretDbServer> auth = FerretDbServer::Start({"bob", "Pw-Bob-1", ""}, &why);
  ASSERT_TRUE(auth) << why;

  auto client = Make(ClientOptions().ApplyURI(plain->Uri()));
  ASSERT_TRUE(client);
  Document ok;
  ok.AppendInt32("a", 1);
  ASSERT_FALSE(
      client->UpdateOne(Client::Slot(), "kinds", "t", Filter(1), Set(ok), {.upsert = true}));

  // Refused before sending: an update document without operators, and one
  // past the server's largest document.
  Document plain_fields;
  plain_fields.AppendInt32("a", 2);
  Error err =
      client->UpdateOne(Client::Slot(), "kinds", "t", Filter(1), plain_fields, {.upsert = true});
  EXPECT_EQ(KindOf(err), ErrorKind::kRefused) << err.Message();
  Document huge;
  const std::vector<uint8_t> bytes(size_t{17} * 1024 * 1024, 'a');
  huge.AppendBinary("data", bytes.data(), bytes.size());
  err = client->UpdateOne(Client::Slot(), "kinds", "t", Filter(2), Set(huge), {.upsert = true});
  EXPECT_EQ(KindOf(err), ErrorKind::kRefused) << err.Message();

  // The server refuses the write itself: changing an immutable _id.
  Document other_id;
  other_id.AppendInt64("_id", 99);
  err = client->UpdateOne(Client::Slot(), "kinds", "t", Filter(1), Set(other_id), {.upsert = true});
  EXPECT_TRUE(err);
  EXPECT_EQ(KindOf(err), ErrorKind::kWrite) << err.Message();

  // The server refuses the credential.
  auto wrong = Make(ClientOptions()
                        .ApplyURI(auth->Uri())
                        .SetAuth(Credential{"SCRAM-SHA-256", "", "bob", "nope"}));
  ASSERT_TRUE(wrong);
  err = wrong->UpdateOne(Client::Slot(), "kinds", "t", Filter(1), Set(ok), {.upsert = true});
  EXPECT_EQ(KindOf(err), ErrorKind::kCommand) << err.Message();

  // No server within the selection timeout: nothing listens any more.
  const std::string gone_uri = plain->Uri();
  plain.reset();
  auto lonely =
      Make(ClientOptions().ApplyURI(gone_uri).SetServerSelectionTimeout(Limit(milliseconds(300))));
  ASSERT_TRUE(lonely);
  err = lonely->UpdateOne(Client::Slot(), "kinds", "t", Filter(1), Set(ok), {.upsert = true});
  EXPECT_EQ(KindOf(err), ErrorKind::kServerSelection) << err.Message();
  // What the adapter did not make has no kind of the adapter's: no error,
  // an error without a kind, a code beyond the adapter's kinds.
  EXPECT_EQ(KindOf(Error("x")), ErrorKind::kUnspecified);
  EXPECT_EQ(KindOf(Error()), ErrorKind::kUnspecified);
  EXPECT_EQ(KindOf(Error("x", 200)), ErrorKind::kUnspecified);
}

}  // namespace
