#include "db/dboperator.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <bson/bson.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/mongodb/mongodb_driver.h"
#include "platform/mongo/client.h"
#include "platform/runtime/async.h"

namespace {

struct Field {
  std::string key;
  bson_type_t type;
};

std::vector<Field> Fields(const bson_t* doc) {
  std::vector<Field> out;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init(&it, doc));
  while (bson_iter_next(&it)) out.push_back({bson_iter_key(&it), bson_iter_type(&it)});
  return out;
}

bson_t Sub(const bson_t* doc, const char* key) {
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_find(&it, doc, key)) << key;
  uint32_t len = 0;
  const uint8_t* data = nullptr;
  bson_iter_document(&it, &len, &data);
  bson_t sub;
  EXPECT_TRUE(bson_init_static(&sub, data, len));
  return sub;
}

// A read-only view of a document's bytes.
bson_t View(const platform::mongo::Document& doc) {
  bson_t b;
  EXPECT_TRUE(bson_init_static(&b, doc.Bytes().data(), doc.Bytes().size()));
  return b;
}

TEST(RecordWrite, MillisecondsAreCutNeverRounded) {
  struct Case {
    timespec ts;
    int64_t want;
  };
  const Case cases[] = {
      {{1, 123900000}, 1123},  // 0.1239 s past a second: 123 ms
      {{1, 999999999}, 1999},
      {{0, 999999}, 0},
      {{0, 0}, 0},
      {{1700000000, 5000000}, 1700000000005},
      {{-1, 500000000}, -500},  // half a second before the epoch
  };
  for (const Case& c : cases)
    EXPECT_EQ(db::UnixMillis(c.ts), c.want) << c.ts.tv_sec << "." << c.ts.tv_nsec;
}

TEST(RecordWrite, UpdateDocumentShape) {
  const std::vector<uint8_t> payload(18000, 0x61);
  const timespec now{1700000000, 123987654};
  struct Case {
    int64_t instance;
    size_t len;
  };
  for (const Case c : {Case{0, 18000}, Case{-7, 18000}, Case{5, 0}}) {
    SCOPED_TRACE(c.instance);
    platform::mongo::Document doc =
        db::BuildKvSetUpdate(c.instance, std::span<const uint8_t>(payload.data(), c.len), now);
    const bson_t whole = View(doc);
    size_t bad = 0;
    EXPECT_TRUE(bson_validate(&whole, BSON_VALIDATE_NONE, &bad)) << "invalid at " << bad;
    const std::vector<Field> top = Fields(&whole);
    ASSERT_EQ(top.size(), 2u);
    std::vector<std::string> keys{top[0].key, top[1].key};
    EXPECT_THAT(keys, testing::UnorderedElementsAre("$set", "$setOnInsert"));
    for (const Field& f : top) EXPECT_EQ(f.type, BSON_TYPE_DOCUMENT);

    bson_t set = Sub(&whole, "$set");
    const std::vector<Field> sf = Fields(&set);
    ASSERT_EQ(sf.size(), 3u);
    EXPECT_EQ(sf[0].key, "_id");
    EXPECT_EQ(sf[0].type, BSON_TYPE_INT64);
    EXPECT_EQ(sf[1].key, "data");
    EXPECT_EQ(sf[1].type, BSON_TYPE_BINARY);
    EXPECT_EQ(sf[2].key, "update_time");
    EXPECT_EQ(sf[2].type, BSON_TYPE_DATE_TIME);

    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, &set, "_id"));
    EXPECT_EQ(bson_iter_int64(&it), c.instance);
    ASSERT_TRUE(bson_iter_init_find(&it, &set, "data"));
    bson_subtype_t subtype;
    uint32_t len = 99;
    const uint8_t* bytes = nullptr;
    bson_iter_binary(&it, &subtype, &len, &bytes);
    EXPECT_EQ(subtype, BSON_SUBTYPE_BINARY);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), len), std::string(c.len, 'a'));
    ASSERT_TRUE(bson_iter_init_find(&it, &set, "update_time"));
    EXPECT_EQ(bson_iter_date_time(&it), 1700000000123);

    bson_t on_insert = Sub(&whole, "$setOnInsert");
    const std::vector<Field> of = Fields(&on_insert);
    ASSERT_EQ(of.size(), 1u);
    EXPECT_EQ(of[0].key, "insert_time");
    EXPECT_EQ(of[0].type, BSON_TYPE_DATE_TIME);
    ASSERT_TRUE(bson_iter_init_find(&it, &on_insert, "insert_time"));
    EXPECT_EQ(bson_iter_date_time(&it), 1700000000123);
  }
}

// How many writes may make their blocking call at once: a positive
// max_pool_size bounds them, no pool bound or no settings record does not.
TEST(DatabaseLayer, MaxBlockingWritesIsTheBoundOfThePool) {
  mongodb::Conf* const initial = db::dbConf->MongoDBCfg;
  mongodb::Conf conf;
  db::dbConf->MongoDBCfg = &conf;
  const uint64_t cases[] = {0, 1, 100, std::numeric_limits<uint64_t>::max()};
  for (const uint64_t max_pool_size : cases) {
    conf.MaxPoolSize = max_pool_size;
    EXPECT_EQ(db::MaxBlockingWrites(), max_pool_size) << max_pool_size;
  }
  db::dbConf->MongoDBCfg = nullptr;  // after "mongo_db_cfg": null
  EXPECT_EQ(db::MaxBlockingWrites(), 0u);
  db::dbConf->MongoDBCfg = initial;
}

TEST(RecordWrite, WithoutADriverFailsAndLogsBothLines) {
  ASSERT_EQ(db::dbOper->mongoDB, nullptr);
  const std::vector<uint8_t> payload(4, 0x61);
  testing::internal::CaptureStderr();
  platform::Error err = platform::BlockOn(db::MongoSetKvTable("stress_table_test", 12, payload));
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), testing::HasSubstr("not initialised"));
  EXPECT_THAT(out, testing::MatchesRegex("[0-9/]+ [0-9:]+ \\[DBSet\\] instance: 12\n"
                                         "[0-9/]+ [0-9:]+ \\[MongoKvSet\\]: err " +
                                         err.Message() + " , stress_table_test , 12\n"));
}

}  // namespace

namespace {

// Runs `op` to its end on a thread of its own; aborts the test binary when it
// has not ended within `limit` (a leaked slot would make it wait for ever).
platform::Error WithinOrAbort(std::function<platform::Error()> op, std::chrono::seconds limit) {
  auto done = std::make_shared<std::promise<platform::Error>>();
  std::future<platform::Error> f = done->get_future();
  std::thread([op = std::move(op), done] { done->set_value(op()); }).detach();
  if (f.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "the write did not end: its connection slot was never given back";
    std::abort();
  }
  return f.get();
}

}  // namespace

TEST(RecordWrite, AWriteThatFailsBeforeTheServerGivesItsSlotBack) {
  // One slot, no reachable server: each write fails in the client, and the
  // next can only start once the one before has given its slot back.
  struct Case {
    const char* name;
    const char* database;
  };
  for (const Case c : {Case{"no server", "stress"}, Case{"empty database name", ""}}) {
    SCOPED_TRACE(c.name);
    platform::mongo::ClientOptions opts;
    opts.ApplyURI("mongodb://127.0.0.1:1/?connectTimeoutMS=200")
        .SetMaxPoolSize(1)
        .SetServerSelectionTimeout(platform::mongo::Limit(std::chrono::milliseconds(200)));
    platform::Result<std::unique_ptr<platform::mongo::Client>> created =
        platform::mongo::Client::Create(opts);
    ASSERT_TRUE(created.Ok()) << created.Error().Message();
    std::unique_ptr<platform::mongo::Client> client = std::move(*created);
    mongodb::Conf conf;
    conf.DataBase = c.database;
    mongodb::MongoDriver driver;
    driver.Conf = &conf;
    driver.Client = client.get();
    platform::mongo::Document update;
    update.BeginDocument("$set").AppendInt64("_id", 1).EndDocument();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
      const platform::Error e = WithinOrAbort(
          [&] { return platform::BlockOn(driver.KvSet("stress_table_test", 1, update)); },
          std::chrono::seconds(20));
      EXPECT_TRUE(e) << "write " << i;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
    EXPECT_NE(log.find("[MongoDB] update fail: "), std::string::npos) << log;
  }
}
