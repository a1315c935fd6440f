/*
 * Unit tests for db::DecodeConfig, which reads JSON text into a db::DBOperatorConf, and
 * db::CheckConfigText, which inspects the decoded result. Most cases use the Decoding helper: it
 * points the root's settings pointer at its own Conf, decodes once, and frees any record the
 * decoder swapped in. Fields and Show let one assertion compare and print the thirteen settings
 * they name. The cases cover values, key matching, the ordering of null and repeated objects,
 * mismatch wording and order, syntax errors that leave every field unset, the nesting limit,
 * memory use on a huge skipped value, the metrics and acknowledgement sub-records, and refusal of
 * NUL characters.
 */
#include "db/config.h"

#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <limits>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "platform/json/json.h"

// Expected settings are written with designated initializers that name only
// the fields a case sets; the rest keep their declared defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using mongodb::Conf;

// Ties the settings into a tuple of references so EXPECT_EQ compares them member by member in one
// step; a Conf member left out of this list goes unchecked by every comparison that uses it.
auto Fields(const Conf& c) {
  return std::tie(c.Url, c.DataBase, c.UseAuth, c.AuthSource, c.AuthMechanism, c.UserName,
                  c.Password, c.ConnectTimeout, c.SocketTimeout, c.ServerSelectionTimeout,
                  c.HeartBeatInterval, c.MinPoolSize, c.MaxPoolSize);
}

// Renders the same settings as text for failure output; the six numbers follow without labels, in
// the order Fields uses: four timeouts, then the minimum and maximum pool sizes.
std::string Show(const Conf& c) {
  std::string out = "{url=" + c.Url + " data_base=" + c.DataBase +
                    " use_auth=" + (c.UseAuth ? "true" : "false") + " auth_source=" + c.AuthSource +
                    " auth_mechanism=" + c.AuthMechanism + " user_name=" + c.UserName +
                    " password=" + c.Password;
  // The four timeouts share a signed loop variable. The pool sizes hold uint64 values, according
  // to the mismatch messages below, so they are printed separately and the maximum prints as
  // 18446744073709551615 rather than wrapping to a negative number.
  for (const int64_t v :
       {c.ConnectTimeout, c.SocketTimeout, c.ServerSelectionTimeout, c.HeartBeatInterval})
    out += " " + std::to_string(v);
  out += " " + std::to_string(c.MinPoolSize) + " " + std::to_string(c.MaxPoolSize) + "}";
  return out;
}

// Settings that differ from the absent-key values in every field.
Conf Filled() {
  // Because every value differs from a default Conf, a test can tell a field the decoder left
  // alone from one it reset.
  return Conf{.Url = "mongodb://before:1",
              .DataBase = "before_db",
              .UseAuth = true,
              .AuthSource = "before_src",
              .AuthMechanism = "PLAIN",
              .UserName = "before_user",
              .Password = "before_pw",
              .ConnectTimeout = 11,
              .SocketTimeout = 12,
              .ServerSelectionTimeout = 13,
              .HeartBeatInterval = 14,
              .MinPoolSize = 15,
              .MaxPoolSize = 16};
}

// One decoding into a root that refers to `initial`, as at process start.
struct Decoding {
  // Takes the starting record by value and points the root at it before decoding, as a loaded
  // process would. The result goes to err and is never thrown, so each test reads it after
  // construction.
  explicit Decoding(std::string_view text, Conf start = {}) : initial(std::move(start)) {
    root.MongoDBCfg = &initial;
    err = db::DecodeConfig(text, &root);
  }
  // The decoder may replace the root's pointer with nullptr or with a fresh heap record after a
  // null. Only such a replacement is deleted, never the member initial. Deleting nullptr does
  // nothing.
  ~Decoding() {
    if (root.MongoDBCfg != &initial) delete root.MongoDBCfg;
  }
  // A copy would keep a root pointing at the source's initial, and a swapped-in record would be
  // deleted twice.
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  Conf initial;
  // initial is declared first, so it exists before the constructor body takes its address for this
  // root.
  db::DBOperatorConf root{};
  platform::Error err;
};

TEST(DecodeConfig, FullFile) {
  Decoding d(R"({
    "mongo_db_cfg": {
      "url": "mongodb://db.example:27017/?replicaSet=rs0",
      "data_base": "loadtest",
      "use_auth": true,
      "auth_source": "admin",
      "auth_mechanism": "SCRAM-SHA-256",
      "user_name": "stress",
      "password": "s3cr\u00e9t",
      "connect_timeout": 5000,
      "socket_timeout": -1,
      "server_selection_timeout": -1,
      "heart_beat_interval": -1,
      "min_pool_size": 0,
      "max_pool_size": 100
    }
  })");
  ASSERT_FALSE(d.err) << d.err.Message();
  // Decoding into an existing record fills it in place; the decoder does not allocate a new one.
  ASSERT_EQ(d.root.MongoDBCfg, &d.initial);
  const Conf want{.Url = "mongodb://db.example:27017/?replicaSet=rs0",
                  .DataBase = "loadtest",
                  .UseAuth = true,
                  .AuthSource = "admin",
                  .AuthMechanism = "SCRAM-SHA-256",
                  .UserName = "stress",
                  .Password = "s3cr\xc3\xa9t",
                  .ConnectTimeout = 5000,
                  .SocketTimeout = -1,
                  .ServerSelectionTimeout = -1,
                  .HeartBeatInterval = -1,
                  .MinPoolSize = 0,
                  .MaxPoolSize = 100};
  EXPECT_EQ(Fields(d.initial), Fields(want)) << Show(d.initial);
}

// Texts that decode without error into the settings record that existed
// before (starting at absent-key values), and what that record then holds.
TEST(DecodeConfig, FieldValues) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string text;
    Conf want;
  };
  // Every want starts from a default Conf, so each case also checks that unnamed fields keep their
  // absent-key values. Duplicate keys, nulls and repeated objects resolve in file order. Key
  // matching accepts escapes and ASCII case folding, plus the long s and the Kelvin sign, and
  // nothing else.
  const Case cases[] = {
      {"empty object", "{}", {}},
      {"root null", " null\n", {}},
      {"empty settings object", R"({"mongo_db_cfg":{}})", {}},
      {"only unknown keys",
       R"({"other":{"url":"x"},"mongo_db_cfg":{"uri":"x","useauth":true}})",
       {}},
      {"timeout -1 kept as -1",
       R"({"mongo_db_cfg":{"connect_timeout":-1}})",
       {.ConnectTimeout = -1}},
      {"int64 extremes",
       R"({"mongo_db_cfg":{"socket_timeout":-9223372036854775808,"heart_beat_interval":9223372036854775807}})",
       {.SocketTimeout = std::numeric_limits<int64_t>::min(),
        .HeartBeatInterval = std::numeric_limits<int64_t>::max()}},
      {"timeout minus zero", R"({"mongo_db_cfg":{"server_selection_timeout":-0}})", {}},
      {"uint64 extremes",
       R"({"mongo_db_cfg":{"min_pool_size":0,"max_pool_size":18446744073709551615}})",
       {.MaxPoolSize = std::numeric_limits<uint64_t>::max()}},
      {"booleans", R"({"mongo_db_cfg":{"use_auth":false,"use_auth":true}})", {.UseAuth = true}},
      {"nulls ignored",
       R"({"mongo_db_cfg":{"url":null,"use_auth":null,"password":null,"connect_timeout":null,"max_pool_size":null}})",
       {}},
      {"null keeps an earlier value",
       R"({"mongo_db_cfg":{"password":"p","password":null,"max_pool_size":7,"max_pool_size":null,"use_auth":true,"use_auth":null}})",
       {.UseAuth = true, .Password = "p", .MaxPoolSize = 7}},
      {"last non-null wins",
       R"({"mongo_db_cfg":{"url":"first","url":"second","connect_timeout":1,"connect_timeout":2}})",
       {.Url = "second", .ConnectTimeout = 2}},
      {"repeated settings objects merge",
       R"({"mongo_db_cfg":{"url":"u","data_base":"a"},"x":1,"mongo_db_cfg":{"data_base":"b","max_pool_size":3}})",
       {.Url = "u", .DataBase = "b", .MaxPoolSize = 3}},
      {"strings decoded, not trimmed",
       R"({"mongo_db_cfg":{"url":"mongodb://h/\"q\"\\\/\t","auth_source":"  Admin  ","user_name":"\u00fcser \ud83d\ude00"}})",
       {.Url = "mongodb://h/\"q\"\\/\t",
        .AuthSource = "  Admin  ",
        .UserName = "\xc3\xbcser \xf0\x9f\x98\x80"}},
      {"raw UTF-8 kept",
       "{\"mongo_db_cfg\":{\"password\":\"p\xc3\xa4ss\xe2\x82\xac\"}}",
       {.Password = "p\xc3\xa4ss\xe2\x82\xac"}},
      {"invalid UTF-8 and lone surrogates become U+FFFD",
       "{\"mongo_db_cfg\":{\"password\":\"a\xff"
       "b\\uD800c\\uDC00\xc3\",\"user_name\":\"\xed\xa0\x80\"}}",
       {.UserName = fffd + fffd + fffd, .Password = "a" + fffd + "b" + fffd + "c" + fffd + fffd}},
      {"escaped NUL kept",
       R"({"mongo_db_cfg":{"data_base":"a\u0000b"}})",
       {.DataBase = std::string("a\0b", 3)}},
      {"unknown keys skipped at both levels whatever their values",
       R"({"a":[1,{"url":"no"},[[]]],"mongo_db_cfg":{"zz":{"url":"no"},"url":"yes","n":1e999,"s":"\uD800"},"b":-0.0e-0,"c":true})",
       {.Url = "yes"}},
      // Keys: escapes resolved first, then exact match or a match ignoring case.
      {"escaped key", R"({"mongo_db_\u0063fg":{"\u0075rl":"u"}})", {.Url = "u"}},
      {"upper case keys",
       R"({"MONGO_DB_CFG":{"USE_AUTH":true,"Max_Pool_Size":9,"Url":"u"}})",
       {.Url = "u", .UseAuth = true, .MaxPoolSize = 9}},
      {"long s as s",
       "{\"mongo_db_cfg\":{\"\xc5\xbf"
       "ocket_timeout\":5,\"pa\\u017F\\u017Fword\":\"p\"}}",
       {.Password = "p", .SocketTimeout = 5}},
      {"Kelvin sign as k",
       "{\"mongo_db_cfg\":{\"soc\xe2\x84\xaa"
       "et_timeout\":6}}",
       {.SocketTimeout = 6}},
      {"Kelvin sign escaped",
       R"({"mongo_db_cfg":{"SOC\u212AET_TIMEOUT":7}})",
       {.SocketTimeout = 7}},
      {"no other folding",
       R"({"mongo_db_cfg":{"m\u0131n_pool_size":1,"m\u0130n_pool_size":2,"ur\u029F":"x","\uFF55rl":"y"}})",
       {}},
      {"missing underscore skipped",
       R"({"mongo_db_cfg":{"useauth":true,"maxpoolsize":4,"max_pool_size ":5}})",
       {}},
      {"near-miss keys skipped",
       R"({"mongo_db_cfg":{"url\u0000":"a","urls":"b","ur":"c","":"d","url\uFFFD":"e"}})",
       {}},
      {"long key skipped", "{\"mongo_db_cfg\":{\"" + std::string(500, 'u') + "rl\":\"x\"}}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Decoding per case keeps one case's writes from leaking into the next.
    Decoding d(c.text);
    ASSERT_FALSE(d.err) << d.err.Message();
    // Every case here is a settings object or no settings at all, never a null, so the record must
    // stay the one that existed before.
    ASSERT_EQ(d.root.MongoDBCfg, &d.initial);
    EXPECT_EQ(Fields(d.initial), Fields(c.want)) << Show(d.initial);
  }
}

// With every field preset, a root null, an empty object or an unrelated null key must change
// neither the pointer nor any value. This distinguishes "set nothing" from "reset to defaults".
TEST(DecodeConfig, RootNullAndEmptyObjectSetNothing) {
  for (const char* text : {"null", "{}", R"({"other":null})"}) {
    Decoding d(text, Filled());
    ASSERT_FALSE(d.err) << text;
    EXPECT_EQ(d.root.MongoDBCfg, &d.initial) << text;
    EXPECT_EQ(Fields(d.initial), Fields(Filled())) << text;
  }
}

TEST(DecodeConfig, SettingsObjectChangesOnlyItsKeys) {
  // Only url and max_pool_size appear, so the other eleven fields compared must keep their Filled
  // values; an object updates the record rather than replacing it.
  Decoding d(R"({"mongo_db_cfg":{"url":"new","max_pool_size":1}})", Filled());
  ASSERT_FALSE(d.err) << d.err.Message();
  Conf want = Filled();
  want.Url = "new";
  want.MaxPoolSize = 1;
  EXPECT_EQ(Fields(d.initial), Fields(want)) << Show(d.initial);
}

TEST(DecodeConfig, NullDropsTheSettingsAndALaterObjectStartsFresh) {
  {
    Decoding d(R"({"mongo_db_cfg":null})", Filled());
    ASSERT_FALSE(d.err);
    // A null settings value clears the root's pointer but neither deletes nor resets the record,
    // which Decoding still owns.
    EXPECT_EQ(d.root.MongoDBCfg, nullptr);
    EXPECT_EQ(Fields(d.initial), Fields(Filled())) << "the dropped record itself is not changed";
  }
  {
    // Trace: the first object writes url "a" into initial, the null drops the pointer, and the
    // third object lands in a new default record holding only data_base "d". initial therefore
    // keeps Filled values plus url "a".
    Decoding d(
        R"({"mongo_db_cfg":{"url":"a"},"mongo_db_cfg":null,"mongo_db_cfg":{"data_base":"d"}})",
        Filled());
    ASSERT_FALSE(d.err) << d.err.Message();
    ASSERT_NE(d.root.MongoDBCfg, nullptr);
    // The surviving record is not initial, so Decoding's destructor deletes it.
    ASSERT_NE(d.root.MongoDBCfg, &d.initial);
    EXPECT_EQ(Fields(*d.root.MongoDBCfg), Fields(Conf{.DataBase = "d"}))
        << Show(*d.root.MongoDBCfg);
    Conf before = Filled();
    before.Url = "a";
    EXPECT_EQ(Fields(d.initial), Fields(before)) << Show(d.initial);
  }
  {
    // Fresh records are made and dropped again; the last word is null.
    Decoding d(R"({"mongo_db_cfg":null,"mongo_db_cfg":{"url":"x"},"mongo_db_cfg":null,)"
               R"("mongo_db_cfg":{"url":"y"},"mongo_db_cfg":null})");
    ASSERT_FALSE(d.err);
    // The final null leaves no record, whatever objects came between.
    EXPECT_EQ(d.root.MongoDBCfg, nullptr);
  }
  {
    // A fresh record is itself merged into by later objects.
    Decoding d(
        R"({"mongo_db_cfg":null,"mongo_db_cfg":{"url":"x"},"mongo_db_cfg":{"password":"p"},"mongo_db_cfg":null,)"
        R"("mongo_db_cfg":{"user_name":"u"},"mongo_db_cfg":{"use_auth":true}})");
    ASSERT_FALSE(d.err);
    ASSERT_NE(d.root.MongoDBCfg, nullptr);
    ASSERT_NE(d.root.MongoDBCfg, &d.initial);
    // After the second null, only user_name and use_auth reach the new record; the url and
    // password written before the null went into a record that was dropped.
    EXPECT_EQ(Fields(*d.root.MongoDBCfg), Fields(Conf{.UseAuth = true, .UserName = "u"}))
        << Show(*d.root.MongoDBCfg);
  }
  {
    // A root that holds no settings record gets one from an object.
    db::DBOperatorConf root{nullptr};
    // DecodeConfig's Error tests false on success, so this asserts a clean decode into a root that
    // began with no record.
    ASSERT_FALSE(db::DecodeConfig(R"({"mongo_db_cfg":{"url":"z"}})", &root));
    ASSERT_NE(root.MongoDBCfg, nullptr);
    EXPECT_EQ(root.MongoDBCfg->Url, "z");
    // The record the decoder allocated belongs to the caller, and nothing else frees it here.
    delete root.MongoDBCfg;
  }
}

TEST(DecodeConfig, KindMismatchNamesKindPathAndType) {
  struct Case {
    std::string text;
    std::string kind, path, type;
  };
  // The phrase the message uses when the whole document is neither an object nor null.
  const std::string root = "the configuration root";
  // Wraps a single member in a settings object, so each case writes only the offending pair.
  const auto cfg = [](const std::string& member) { return R"({"mongo_db_cfg":{)" + member + "}}"; };
  // Numbers are quoted as written: -0, 1.0 and 1e2 keep their spelling. Strings, booleans, arrays
  // and objects are named by kind alone, and a number meant for password is named without its
  // value. Integer fields take only plain digits in range: -0 fits int64 but not uint64, and any
  // fraction or exponent fails even for whole values. A 100-digit number is cut to its first 40
  // digits plus "...".
  const Case cases[] = {
      {cfg(R"("max_pool_size":-1)"), "number -1", "mongo_db_cfg.max_pool_size", "uint64"},
      {cfg(R"("min_pool_size":-0)"), "number -0", "mongo_db_cfg.min_pool_size", "uint64"},
      {cfg(R"("max_pool_size":18446744073709551616)"), "number 18446744073709551616",
       "mongo_db_cfg.max_pool_size", "uint64"},
      {cfg(R"("max_pool_size":1.0)"), "number 1.0", "mongo_db_cfg.max_pool_size", "uint64"},
      {cfg(R"("min_pool_size":1e2)"), "number 1e2", "mongo_db_cfg.min_pool_size", "uint64"},
      {cfg(R"("max_pool_size":"5")"), "string", "mongo_db_cfg.max_pool_size", "uint64"},
      {cfg(R"("connect_timeout":1.5)"), "number 1.5", "mongo_db_cfg.connect_timeout", "int64"},
      {cfg(R"("connect_timeout":1e3)"), "number 1e3", "mongo_db_cfg.connect_timeout", "int64"},
      {cfg(R"("connect_timeout":1E+3)"), "number 1E+3", "mongo_db_cfg.connect_timeout", "int64"},
      {cfg(R"("connect_timeout":0.0)"), "number 0.0", "mongo_db_cfg.connect_timeout", "int64"},
      {cfg(R"("connect_timeout":"1000")"), "string", "mongo_db_cfg.connect_timeout", "int64"},
      {cfg(R"("connect_timeout":9223372036854775808)"), "number 9223372036854775808",
       "mongo_db_cfg.connect_timeout", "int64"},
      {cfg(R"("heart_beat_interval":-9223372036854775809)"), "number -9223372036854775809",
       "mongo_db_cfg.heart_beat_interval", "int64"},
      {cfg(R"("socket_timeout":true)"), "boolean", "mongo_db_cfg.socket_timeout", "int64"},
      {cfg(R"("server_selection_timeout":[])"), "array", "mongo_db_cfg.server_selection_timeout",
       "int64"},
      {cfg(R"("use_auth":"true")"), "string", "mongo_db_cfg.use_auth", "bool"},
      {cfg(R"("use_auth":1)"), "number 1", "mongo_db_cfg.use_auth", "bool"},
      {cfg(R"("use_auth":0)"), "number 0", "mongo_db_cfg.use_auth", "bool"},
      {cfg(R"("use_auth":{})"), "object", "mongo_db_cfg.use_auth", "bool"},
      {cfg(R"("url":5)"), "number 5", "mongo_db_cfg.url", "string"},
      {cfg(R"("url":{"a":"b"})"), "object", "mongo_db_cfg.url", "string"},
      {cfg(R"("password":["x"])"), "array", "mongo_db_cfg.password", "string"},
      {cfg(R"("password":12345)"), "number", "mongo_db_cfg.password", "string"},  // not shown
      {cfg(R"("PASSWORD":-7.5e3)"), "number", "mongo_db_cfg.password", "string"},
      {cfg(R"("auth_mechanism":false)"), "boolean", "mongo_db_cfg.auth_mechanism", "string"},
      // The path is spelled as declared, whatever the file wrote.
      {R"({"Mongo_DB_Cfg":{"MAX_POOL_SIZE":-1}})", "number -1", "mongo_db_cfg.max_pool_size",
       "uint64"},
      {"{\"mongo_db_cfg\":{\"\xc5\xbf"
       "ocket_timeout\":\"x\"}}",
       "string", "mongo_db_cfg.socket_timeout", "int64"},
      // A long number is shortened in the message.
      {cfg(R"("connect_timeout":)" + std::string(100, '9')),
       "number " + std::string(40, '9') + "...", "mongo_db_cfg.connect_timeout", "int64"},
      {R"({"mongo_db_cfg":"mongodb://h"})", "string", "mongo_db_cfg", "object"},
      {R"({"mongo_db_cfg":[]})", "array", "mongo_db_cfg", "object"},
      {R"({"mongo_db_cfg":true})", "boolean", "mongo_db_cfg", "object"},
      {R"({"mongo_db_cfg":0})", "number 0", "mongo_db_cfg", "object"},
      {"[]", "array", root, "object"},
      {R"("text")", "string", root, "object"},
      {"-1.5", "number -1.5", root, "object"},
      {"true", "boolean", root, "object"},
      {"false", "boolean", root, "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Decoding d(c.text);
    // Every text here is valid JSON, so the error comes from type checking rather than syntax.
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err.Message(),
              "cannot decode " + c.kind + " into " + c.path + " of type " + c.type);
  }
}

TEST(DecodeConfig, FirstMismatchInFileOrderIsReported) {
  struct Case {
    std::string text;
    std::string path;
  };
  // Mismatches are reported in file order, across fields and across repeated settings objects. The
  // fourth case matches "mongo_db_cfg of" because the failing path there is the settings key
  // itself, followed by " of type".
  const Case cases[] = {
      {R"({"mongo_db_cfg":{"url":1,"use_auth":"x"}})", "mongo_db_cfg.url"},
      {R"({"mongo_db_cfg":{"use_auth":"x","url":1}})", "mongo_db_cfg.use_auth"},
      {R"({"mongo_db_cfg":{"max_pool_size":-1},"mongo_db_cfg":"s"})", "mongo_db_cfg.max_pool_size"},
      {R"({"mongo_db_cfg":"s","mongo_db_cfg":{"max_pool_size":-1}})", "mongo_db_cfg of"},
      {R"({"mongo_db_cfg":{"url":"ok"},"mongo_db_cfg":{"connect_timeout":1.5,"socket_timeout":2.5}})",
       "mongo_db_cfg.connect_timeout"},
      // Null and unknown keys in between are not mismatches.
      {R"({"mongo_db_cfg":{"url":null,"x":[1],"min_pool_size":-2,"url":3}})",
       "mongo_db_cfg.min_pool_size"},
  };
  for (const Case& c : cases) {
    Decoding d(c.text);
    ASSERT_TRUE(d.err) << c.text;
    // Only the path is matched here; the previous test checks the full wording.
    EXPECT_NE(d.err.Message().find("into " + c.path), std::string::npos)
        << c.text << ": " << d.err.Message();
  }
}

TEST(DecodeConfig, SyntaxErrorSetsNoField) {
  // Each text breaks JSON syntax somewhere, often after a complete settings object that sets url
  // "new". The whole text must therefore be validated before any field is written.
  const std::string cases[] = {
      "",
      " \n\t ",
      "\xEF\xBB\xBF{\"mongo_db_cfg\":{\"url\":\"new\"}}",
      "{\"mongo_db_cfg\":{\"url\":\"new\"}} // note",
      "/* note */ {\"mongo_db_cfg\":{\"url\":\"new\"}}",
      R"({"mongo_db_cfg":{"url":"new",}})",
      R"({"mongo_db_cfg":{"url":"new"},})",
      R"({"mongo_db_cfg":{"url":"new"}}{})",
      R"({"mongo_db_cfg":{"url":"new"}} null)",
      R"({"mongo_db_cfg":{"url":"new","max_pool_size":1})",
      R"({"mongo_db_cfg":null,)",
      R"({"mongo_db_cfg":null} x)",
      R"({"mongo_db_cfg":{'url':"new"}})",
      R"({"mongo_db_cfg":{"url":"new","connect_timeout":NaN}})",
      R"({"mongo_db_cfg":{"url":"new","connect_timeout":+5}})",
      R"({"mongo_db_cfg":{"url":"new","max_pool_size":012}})",
      "{\"mongo_db_cfg\":{\"url\":\"new\",\"password\":\"a\tb\"}}",
      R"({"mongo_db_cfg":{"url":"new","password":"\x"}})",
      R"({"mongo_db_cfg":{"url":"new","use_auth":True}})",
      // A kind mismatch ahead of a syntax error: syntax is checked first.
      R"({"mongo_db_cfg":{"use_auth":1,"url":"new"}}])",
      // Too deep inside a key that is otherwise skipped.
      R"({"mongo_db_cfg":{"url":"new"},"x":)" + std::string(10000, '[') + std::string(10000, ']') +
          "}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 80));
    Decoding d(text, Filled());
    ASSERT_TRUE(d.err);
    // Requiring the validator's exact message on the same text ties the decoder's syntax errors to
    // platform::json::Validate's wording.
    EXPECT_EQ(d.err.Message(), platform::json::Validate(text).Message());
    // Starting from Filled shows that nothing was written: neither url "new" nor the pointer.
    EXPECT_EQ(d.root.MongoDBCfg, &d.initial);
    EXPECT_EQ(Fields(d.initial), Fields(Filled())) << Show(d.initial);
  }
}

TEST(DecodeConfig, NestingUpToTheLimitInsideAnUnknownKey) {
  // The root object is the first level.
  const auto text = [](size_t inner) {
    // text(n) nests n arrays in an unknown key's value. With the root and settings objects this
    // gives n+2 levels, so 9998 reaches exactly 10000 and 9999 goes one past it.
    return R"({"mongo_db_cfg":{"url":"u","x":)" + std::string(inner, '[') +
           std::string(inner, ']') + "}}";
  };
  Decoding ok(text(9998));
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.initial.Url, "u");
  Decoding deep(text(9999));
  ASSERT_TRUE(deep.err);
  EXPECT_NE(deep.err.Message().find("nesting too deep"), std::string::npos) << deep.err.Message();
  // The over-deep text fails before any field is set, so url stays at its default even though "u"
  // comes before the fault.
  EXPECT_EQ(deep.initial.Url, "");
}

// Peak resident set size of the whole process so far, as getrusage reports it; on Linux the unit
// is KiB. Being a peak, it never goes down between calls.
long PeakRssKiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

TEST(DecodeConfig, HugeValueInsideAnUnknownKeyIsSkippedWithoutCopy) {
  // 200 << 20 bytes is 200 MiB of value data.
  constexpr size_t kBlob = 200u << 20;
  const std::string head = R"({"mongo_db_cfg":{"url":"mongodb://h","junk":")";
  const std::string tail = R"(","data_base":"d"},"more":"\u00e9"})";
  std::string text;
  text.reserve(head.size() + kBlob + tail.size());
  text += head;
  // Mostly plain bytes, with escapes and multi-byte characters sprinkled in.
  text.append(kBlob, 'a');
  // Every 64 KiB, starting 4 KiB into the blob, four bytes become an escaped newline and a
  // two-byte character. Length is unchanged, and the bound stops 8 bytes short of the blob's end
  // so the closing quote in tail stays intact.
  for (size_t i = head.size() + 4096; i + 8 < head.size() + kBlob; i += 65536) {
    text.replace(i, 2, "\\n");
    text.replace(i + 2, 2, "\xc3\xa9");
  }
  text += tail;
  // Measured after the text is built, so its 200 MiB is already in the peak and only the decoder's
  // growth counts.
  const long rss_before = PeakRssKiB();

  const auto start = std::chrono::steady_clock::now();
  Decoding d(text);
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_FALSE(d.err) << d.err.Message();
  EXPECT_EQ(d.initial.Url, "mongodb://h");
  EXPECT_EQ(d.initial.DataBase, "d");
  // The text itself is already counted; a copy of the value would add 200 MiB.
  const long grown_kib = PeakRssKiB() - rss_before;
  // A 32 MiB ceiling leaves room for the decoder's working memory but not for a second copy of the
  // 200 MiB value.
  EXPECT_LT(grown_kib, 32 * 1024) << "peak memory grew by " << grown_kib << " KiB";
  // Reported for information only; no limit applies to the elapsed time. Integer division gives
  // 200 MiB.
  std::cout << "decoded " << text.size() / (1 << 20) << " MiB in " << secs
            << " s, peak RSS grew by " << grown_kib << " KiB\n";
}

}  // namespace

namespace {

// "metrics_cfg" follows the rules of "mongo_db_cfg": case folding, repeated
// objects changing only their keys, null dropping the record, null fields
// left alone, and no record at all when the key is absent.
TEST(DecodeConfigMetrics, RecordByTheSameRulesAsTheSettings) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: no record
  };
  // An empty want means a record exists with an empty listen_addr, as an empty object produces.
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"metrics_cfg": null})", nullptr},
      {R"({"metrics_cfg": {}})", ""},
      {R"({"metrics_cfg": {"listen_addr": "127.0.0.1:9464"}})", "127.0.0.1:9464"},
      {R"({"METRICS_CFG": {"LISTEN_ADDR": ":1"}})", ":1"},
      {R"({"metrics_cfg": {"listen_addr": "a:1"}, "metrics_cfg": {"other": 1}})", "a:1"},
      {R"({"metrics_cfg": {"listen_addr": "a:1"}, "metrics_cfg": {"listen_addr": "b:2"}})", "b:2"},
      {R"({"metrics_cfg": {"listen_addr": "a:1", "listen_addr": null}})", "a:1"},
      {R"({"metrics_cfg": {"listen_addr": "a:1"}, "metrics_cfg": null})", nullptr},
      {R"({"metrics_cfg": {"listen_addr": "a:1"}, "metrics_cfg": null, "metrics_cfg": {}})", ""},
      {R"({"metrics_cfgx": {"listen_addr": 1}, "metrics_cfg": {"listenaddr": 1, "listen_addr": "\u0061:1"}})",
       "a:1"},
  };
  for (const Case& c : cases) {
    Conf settings;
    // Brace initialization sets the settings pointer, the first member. The cases expect
    // metrics_cfg to start and stay null unless the text makes a record.
    db::DBOperatorConf root{&settings};
    const platform::Error err = db::DecodeConfig(c.text, &root);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    // Metrics keys never move the settings pointer.
    EXPECT_EQ(root.MongoDBCfg, &settings) << c.text;
    if (c.want == nullptr) {
      EXPECT_EQ(root.metrics_cfg, nullptr) << c.text;
    } else {
      EXPECT_NE(root.metrics_cfg, nullptr) << c.text;
      if (root.metrics_cfg) {
        EXPECT_EQ(root.metrics_cfg->listen_addr, c.want) << c.text;
      }
    }
    // Any metrics record belongs to the test; deleting nullptr when none was made does nothing.
    delete root.metrics_cfg;
  }
}

TEST(DecodeConfigMetrics, SyntaxErrorMakesNoRecordAndMismatchComesFirstInFileOrder) {
  Conf settings;
  db::DBOperatorConf root{&settings};
  // The trailing comma makes this a syntax error, so no metrics record is created even though its
  // object came first.
  EXPECT_TRUE(db::DecodeConfig(R"({"metrics_cfg": {"listen_addr": "x:1"},})", &root));
  EXPECT_EQ(root.metrics_cfg, nullptr);
  // root is reused; whichever mismatch comes first in the file is reported, whichever section it
  // sits in.
  const platform::Error err =
      db::DecodeConfig(R"({"mongo_db_cfg": {"url": 1}, "metrics_cfg": {"listen_addr": 2}})", &root);
  EXPECT_EQ(err.Message(), "cannot decode number 1 into mongo_db_cfg.url of type string");
  const platform::Error second =
      db::DecodeConfig(R"({"metrics_cfg": {"listen_addr": 2}, "mongo_db_cfg": {"url": 1}})", &root);
  EXPECT_EQ(second.Message(), "cannot decode number 2 into metrics_cfg.listen_addr of type string");
  delete root.metrics_cfg;
}

}  // namespace

namespace {

// "acks_cfg" by the same rules, and apart from "metrics_cfg": a member of one
// never lands in the other.
TEST(DecodeConfigAcks, RecordByTheSameRulesAsTheSettings) {
  struct Case {
    const char* text;
    const char* want_path;    // nullptr: no acknowledgement record
    const char* want_listen;  // nullptr: no metrics record
  };
  // The case where each record carries the other's key shows that each skips it as unknown: path
  // lands only in acks_cfg, and listen_addr only in metrics_cfg.
  const Case cases[] = {
      {R"({"mongo_db_cfg": {"url": "u"}})", nullptr, nullptr},
      {R"({"acks_cfg": null})", nullptr, nullptr},
      {R"({"acks_cfg": {}})", "", nullptr},
      {R"({"acks_cfg": {"path": "dbstress.acks"}})", "dbstress.acks", nullptr},
      {R"({"ACKS_CFG": {"PATH": "/r/\u00e9.acks"}})", "/r/\xc3\xa9.acks", nullptr},
      {R"({"acks_cfg": {"path": "a"}, "acks_cfg": {"listen_addr": "x:1"}})", "a", nullptr},
      {R"({"acks_cfg": {"path": "a"}, "acks_cfg": {"path": "b"}})", "b", nullptr},
      {R"({"acks_cfg": {"path": "a", "path": null}})", "a", nullptr},
      {R"({"acks_cfg": {"path": "a"}, "acks_cfg": null})", nullptr, nullptr},
      {R"({"acks_cfg": {"path": "a"}, "acks_cfg": null, "acks_cfg": {}})", "", nullptr},
      {R"({"metrics_cfg": {"listen_addr": "m:1", "path": "p"}, "acks_cfg": {"path": "a", "listen_addr": "x"}})",
       "a", "m:1"},
      {R"({"acks_cfgs": {"path": "no"}, "acks_cfg": {"paths": "no", "pat\u0068": "yes"}})", "yes",
       nullptr},
  };
  for (const Case& c : cases) {
    Conf settings;
    db::DBOperatorConf root{&settings};
    const platform::Error err = db::DecodeConfig(c.text, &root);
    EXPECT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(root.MongoDBCfg, &settings) << c.text;
    // Presence is asserted before the value, so a wrong pointer stops the test instead of being
    // dereferenced.
    ASSERT_EQ(root.acks_cfg == nullptr, c.want_path == nullptr) << c.text;
    if (root.acks_cfg) {
      EXPECT_EQ(root.acks_cfg->path, c.want_path) << c.text;
    }
    ASSERT_EQ(root.metrics_cfg == nullptr, c.want_listen == nullptr) << c.text;
    if (root.metrics_cfg) {
      EXPECT_EQ(root.metrics_cfg->listen_addr, c.want_listen) << c.text;
    }
    delete root.acks_cfg;
    delete root.metrics_cfg;
  }
}

TEST(DecodeConfigAcks, SyntaxErrorMakesNoRecordAndAMismatchIsNamed) {
  Conf settings;
  db::DBOperatorConf root{&settings};
  // Trailing content after a valid object is a syntax error, so no acknowledgement record is made.
  EXPECT_TRUE(db::DecodeConfig(R"({"acks_cfg": {"path": "x"}} x)", &root));
  EXPECT_EQ(root.acks_cfg, nullptr);
  // Unlike the password, a number meant for path is quoted with its value.
  EXPECT_EQ(db::DecodeConfig(R"({"acks_cfg": {"path": 7}})", &root).Message(),
            "cannot decode number 7 into acks_cfg.path of type string");
  EXPECT_EQ(db::DecodeConfig(R"({"acks_cfg": "dbstress.acks"})", &root).Message(),
            "cannot decode string into acks_cfg of type object");
  delete root.acks_cfg;
}

}  // namespace

namespace {

// A NUL in any text setting is refused by the key it came under, once the
// file has decoded; where the NUL is not in what the settings end up with,
// nothing is refused.
TEST(CheckConfigText, ANulInATextSettingIsRefusedByItsKey) {
  struct Case {
    const char* text;
    const char* key;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"mongo_db_cfg": {"url": "mongodb://h/\u0000x"}})", "mongo_db_cfg.url"},
      {R"({"mongo_db_cfg": {"data_base": "cfgnul\u0000evil"}})", "mongo_db_cfg.data_base"},
      {R"({"mongo_db_cfg": {"Auth_Source": "\u0000"}})", "mongo_db_cfg.auth_source"},
      {R"({"mongo_db_cfg": {"auth_mechanism": "PLAIN\u0000"}})", "mongo_db_cfg.auth_mechanism"},
      {R"({"mongo_db_cfg": {"user_name": "a\u0000b"}})", "mongo_db_cfg.user_name"},
      {R"({"mongo_db_cfg": {"password": "se\u0000cret"}})", "mongo_db_cfg.password"},
      {R"({"metrics_cfg": {"listen_addr": "127.0.0.1\u0000junk:9464"}})",
       "metrics_cfg.listen_addr"},
      {R"({"acks_cfg": {"path": "x.acks\u0000junk"}})", "acks_cfg.path"},
      // The first in declaration order, whatever the file's order.
      {R"({"acks_cfg": {"path": "\u0000"}, "mongo_db_cfg": {"password": "\u0000", "url": "\u0000"}})",
       "mongo_db_cfg.url"},
      // What the settings hold decides: a later value replaces it, an
      // unknown key is skipped, other control characters are no NUL.
      {R"({"mongo_db_cfg": {"data_base": "a\u0000", "data_base": "b"}})", nullptr},
      {R"({"acks_cfg": {"path": "a\u0000"}, "acks_cfg": null})", nullptr},
      {R"({"mongo_db_cfg": {"note": "a\u0000", "data_base\u0000": "x"}})", nullptr},
      {R"({"mongo_db_cfg": {"password": "\u0001\u001f\u007f", "data_base": "\t"}})", nullptr},
  };
  for (const Case& c : cases) {
    Conf settings;
    db::DBOperatorConf root{&settings};
    // Decoding must succeed first: an escaped NUL is valid JSON and reaches the record, and only
    // CheckConfigText refuses it.
    ASSERT_FALSE(db::DecodeConfig(c.text, &root)) << c.text;
    // The check reads only the decoded root, so the key in its message is spelled as declared; the
    // Auth_Source case expects auth_source.
    const platform::Error err = db::CheckConfigText(root);
    if (c.key == nullptr) {
      EXPECT_FALSE(err) << c.text << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), std::string(c.key) +
                                   " holds a NUL character (\\u0000), which no name, path or "
                                   "credential can hold")
          << c.text;
    }
    // Each case owns the records its decode made, and frees them whether the check passed or not.
    delete root.acks_cfg;
    delete root.metrics_cfg;
  }
}

}  // namespace
