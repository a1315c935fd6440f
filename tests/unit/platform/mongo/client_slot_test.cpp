// The connection slots of the MongoDB client adapter: given back on every
// path, and handed out in the order they were asked for.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mongo/client.h"
#include "tests/unit/support/mongo_client.h"

namespace {

using namespace testing_support::mongo_client;

// An update that any server would take.
struct Upsert {
  Document filter, update;
  Upsert() {
    Document fields;
    fields.AppendInt32("x", 1);
    filter.AppendInt64("_id", 1);
    update.AppendDocument("$set", fields);
  }
};

// A write that fails before it reaches a server still gives its slot back,
// and the next waiter is admitted at once.
TEST(ClientSlots, WriteThatFailsBeforeTheServerGivesItsSlotBack) {
  Document no_operators;
  no_operators.AppendUtf8("data", "x");
  const Upsert ok;
  struct Case {
    const char* name;
    std::optional<Credential> cred;
    const char* db;
    const Document& update;
  } cases[] = {
      {"no server", std::nullopt, "adapter_test", ok.update},
      {"empty database name", std::nullopt, "", ok.update},
      {"update without operators", std::nullopt, "adapter_test", no_operators},
      {"credential refused", Credential{"SCRAM-SHA-256", "", "", "pw"}, "adapter_test", ok.update},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.ApplyURI(NowhereUri())
        .SetMaxPoolSize(1)
        .SetServerSelectionTimeout(NsLimit(300 * kNsPerMs));
    if (c.cred) opts.SetAuth(*c.cred);
    auto client = MustCreate(opts);
    ASSERT_NE(client, nullptr);

    Client::Slot first;
    client->AwaitSlot([&](Client::Slot s) { first = std::move(s); });
    ASSERT_TRUE(first.Held()) << "a free slot is granted at once";
    Client::Slot next;
    client->AwaitSlot([&](Client::Slot s) { next = std::move(s); });
    EXPECT_FALSE(next.Held());
    EXPECT_EQ(client->Slots().waiting, 1u);

    // What the caller records at the call's end comes before the hand-over.
    int ended = 0;
    bool handed_over_before_end = true;
    std::string ended_with;
    const Error result = client->UpdateOne(std::move(first), c.db, "kv", ok.filter, c.update,
                                           {.upsert = true, .on_ended = [&](const Error& e) {
                                              ++ended;
                                              handed_over_before_end = next.Held();
                                              ended_with = e.Message();
                                            }});
    EXPECT_TRUE(result);
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(handed_over_before_end)
        << "the slot went to the waiter before the call's end was seen";
    EXPECT_EQ(ended_with, result.Message());
    EXPECT_TRUE(next.Held()) << "the waiter was not admitted";
    EXPECT_EQ(client->Slots().held, 1u);
    EXPECT_EQ(client->Slots().waiting, 0u);
    next = Client::Slot();
    EXPECT_EQ(client->Slots().held, 0u);
  }
}

// Ping and the writes share the one queue, and a default slot makes a write
// wait in it too: each is admitted in the order it arrived.
TEST(ClientSlots, OperationsWithoutASlotWaitInTheSameQueue) {
  // Shared with the operations' threads, which are let go rather than
  // joined: a slot that never came back would keep them waiting for ever,
  // and the test must end all the same.
  struct Shared {
    std::unique_ptr<Client> client;
    Upsert up;
    std::mutex mu;
    std::vector<std::string> order;
    std::vector<steady_clock::time_point> when;
    void Record(const char* what) {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(what);
      when.push_back(steady_clock::now());
    }
    size_t Recorded() {
      std::lock_guard<std::mutex> lock(mu);
      return order.size();
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->client = MustCreate(ClientOptions()
                                  .ApplyURI(NowhereUri())
                                  .SetMaxPoolSize(1)
                                  .SetServerSelectionTimeout(NsLimit(200 * kNsPerMs)));
  ASSERT_NE(shared->client, nullptr);
  Client& client = *shared->client;
  Client::Slot held;
  client.AwaitSlot([&](Client::Slot s) { held = std::move(s); });
  ASSERT_TRUE(held.Held());

  std::thread([shared] {
    EXPECT_TRUE(shared->client->Ping());
    shared->Record("ping returned");
  }).detach();
  ASSERT_TRUE(Eventually([&] { return client.Slots().waiting == 1; }, milliseconds(5000)));
  std::thread([shared] {
    EXPECT_TRUE(shared->client->UpdateOne(Client::Slot(), "adapter_test", "kv", shared->up.filter,
                                          shared->up.update, {.upsert = true}));
    shared->Record("write returned");
  }).detach();
  ASSERT_TRUE(Eventually([&] { return client.Slots().waiting == 2; }, milliseconds(5000)));
  client.AwaitSlot([shared](Client::Slot) { shared->Record("async granted"); });
  EXPECT_EQ(shared->Recorded(), 0u) << "nobody may run while the slot is held";

  held = Client::Slot();
  ASSERT_TRUE(Eventually([&] { return shared->Recorded() == 3; }, milliseconds(10000)))
      << shared->Recorded() << " of 3 admitted";
  // Each operation waits 200 ms for a server that is not there, one after
  // the other. The last waiter is granted as the write gives its slot back,
  // just before the write's call returns.
  std::lock_guard<std::mutex> lock(shared->mu);
  ASSERT_EQ(shared->order,
            (std::vector<std::string>{"ping returned", "async granted", "write returned"}));
  EXPECT_GE(shared->when[1] - shared->when[0], milliseconds(150))
      << "the write did not run between the two";
  EXPECT_EQ(client.Slots().held, 0u);
  EXPECT_EQ(client.Slots().waiting, 0u);
}

TEST(ClientSlots, WithoutAPoolBoundSlotsHoldNothing) {
  auto unbounded = MustCreate(ClientOptions().ApplyURI(NowhereUri()).SetMaxPoolSize(0));
  ASSERT_NE(unbounded, nullptr);
  std::vector<Client::Slot> slots;
  for (int i = 0; i < 3; ++i)
    unbounded->AwaitSlot([&](Client::Slot s) { slots.push_back(std::move(s)); });
  ASSERT_EQ(slots.size(), 3u) << "every slot is granted at once";
  for (const Client::Slot& s : slots) EXPECT_FALSE(s.Held());
  EXPECT_EQ(unbounded->Slots().held, 0u);

  // A slot of another client is given back to it, and the call takes one of
  // its own client.
  auto a = MustCreate(ClientOptions()
                          .ApplyURI(NowhereUri())
                          .SetMaxPoolSize(1)
                          .SetServerSelectionTimeout(NsLimit(100 * kNsPerMs)));
  auto b = MustCreate(ClientOptions()
                          .ApplyURI(NowhereUri())
                          .SetMaxPoolSize(1)
                          .SetServerSelectionTimeout(NsLimit(100 * kNsPerMs)));
  ASSERT_TRUE(a && b);
  Client::Slot of_a;
  a->AwaitSlot([&](Client::Slot s) { of_a = std::move(s); });
  const Upsert up;
  EXPECT_TRUE(
      b->UpdateOne(std::move(of_a), "adapter_test", "kv", up.filter, up.update, {.upsert = true}));
  EXPECT_EQ(a->Slots().held, 0u);
  EXPECT_EQ(b->Slots().held, 0u);
}

}  // namespace
