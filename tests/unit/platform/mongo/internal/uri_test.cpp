#include "platform/mongo/internal/uri.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include "platform/base/hex.h"

namespace {

using platform::PercentDecode;
using platform::mongo::CountHosts;
using platform::mongo::MaskPassword;
using platform::mongo::RedactUri;
using platform::mongo::Secrets;
using platform::mongo::SplitUri;
using platform::mongo::StripCredential;
using platform::mongo::UriParts;

constexpr std::nullopt_t kNone = std::nullopt;

TEST(SplitUri, CutsTheUserInformationInOnePlace) {
  struct Case {
    const char* uri;
    std::optional<std::string> user_info, password;
    std::string hosts, rest;
  } cases[] = {
      {"mongodb://user:pw@host:27017/db?w=1", "user:pw", "pw", "host:27017", "/db?w=1"},
      {"mongodb://user@h1,h2/", "user", kNone, "h1,h2", "/"},
      {"mongodb://user:@h/", "user:", "", "h", "/"},
      {"mongodb://h", kNone, kNone, "h", ""},
      {"mongodb://h/?appname=a@b:c", kNone, kNone, "h", "/?appname=a@b:c"},
      {"mongodb+srv://u:p%40ss@cluster.example.com/", "u:p%40ss", "p%40ss", "cluster.example.com",
       "/"},
      // A further '@' before the first '/' stays in the user information.
      {"mongodb://user:p@ss@host/", "user:p@ss", "p@ss", "host", "/"},
      {"mongodb://user:pa:ss@host/", "user:pa:ss", "pa:ss", "host", "/"},
      // An unescaped '/' in a password: what precedes the '/' is no host
      // list, or a '/' follows the '@'.
      {"mongodb://user:pa/ss@host/db", "user:pa/ss", "pa/ss", "host", "/db"},
      {"mongodb://user:pa/ss@host", "user:pa/ss", "pa/ss", "host", ""},
      {"mongodb://user:12/34@host/db", "user:12/34", "12/34", "host", "/db"},
      // ... but a host with a port and a database name that holds an '@' is
      // what libmongoc reads there.
      {"mongodb://user:12/34@host", kNone, kNone, "user:12", "/34@host"},
      // An '@' in the database name is no user information.
      {"mongodb://h/db@x", kNone, kNone, "h", "/db@x"},
      {"mongodb://h:27017/db@x?w=1", kNone, kNone, "h:27017", "/db@x?w=1"},
      {"mongodb://[::1]/db@x", kNone, kNone, "[::1]", "/db@x"},
      {"mongodb://[::1]:27017,h2:1/db@x", kNone, kNone, "[::1]:27017,h2:1", "/db@x"},
      {"mongodb://u:p@h/db@x", "u:p", "p", "h", "/db@x"},
      {"http://user:pw@host/", "user:pw", "pw", "host", "/"},
      {"no scheme at all", kNone, kNone, "", "no scheme at all"},
      {"", kNone, kNone, "", ""},
  };
  for (const Case& c : cases) {
    const UriParts p = SplitUri(c.uri);
    EXPECT_EQ(p.user_info, c.user_info) << c.uri;
    EXPECT_EQ(p.password, c.password) << c.uri;
    EXPECT_EQ(p.hosts, c.hosts) << c.uri;
    EXPECT_EQ(p.rest, c.rest) << c.uri;
    // The parts make up the string, in order.
    std::string whole(p.scheme);
    if (p.user_info) whole += std::string(*p.user_info) + "@";
    whole += std::string(p.hosts) + std::string(p.rest);
    EXPECT_EQ(whole, c.uri);
  }
}

// For every string libmongoc accepts, the cut is libmongoc's: the same user
// name and password, and none where it sees none.
TEST(SplitUri, AgreesWithLibmongocOnStringsItAccepts) {
  mongoc_init();
  const char* const uris[] = {
      "mongodb://user:pw@host:27017/db?w=1",
      "mongodb://us%3Aer:p%40s%2Fs@h1:1,h2:2/?replicaSet=rs",
      "mongodb://user@h/",
      "mongodb://user:@h/",
      "mongodb://h/db@x",
      "mongodb://h:1/db@x",
      "mongodb://[::1]/db@x",
      "mongodb://u:p@h/db@x",
      "mongodb://user:12/34@host",  // host "user", port 12, database "34@host"
      "mongodb://h/?appname=a@b",
  };
  for (const char* text : uris) {
    bson_error_t err{};
    mongoc_uri_t* uri = mongoc_uri_new_with_error(text, &err);
    ASSERT_NE(uri, nullptr) << text << ": " << err.message;
    const char* user = mongoc_uri_get_username(uri);
    const char* pw = mongoc_uri_get_password(uri);
    const UriParts p = SplitUri(text);
    if (!user) {
      EXPECT_FALSE(p.user_info) << text;
    } else {
      ASSERT_TRUE(p.user_info) << text;
      const std::string info(*p.user_info);
      EXPECT_EQ(PercentDecode(info.substr(0, info.find(':'))), user) << text;
      if (pw) {
        ASSERT_TRUE(p.password) << text;
        EXPECT_EQ(PercentDecode(*p.password), pw) << text;
      } else {
        EXPECT_FALSE(p.password) << text;
      }
    }
    mongoc_uri_destroy(uri);
  }
}

TEST(RedactUri, MasksOnlyThePasswordOfTheUserInformation) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mongodb://user:pw@host:27017/db?w=1", "mongodb://user:******@host:27017/db?w=1"},
      {"mongodb+srv://user:p%40ss@cluster.example.com/",
       "mongodb+srv://user:******@cluster.example.com/"},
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
      // An '@' after the host list, in the path or the options, is no part
      // of the user information.
      {"mongodb://127.0.0.1:27017/db@x", "mongodb://127.0.0.1:27017/db@x"},
      {"mongodb://127.0.0.1:27017/db@x?appname=p:q@r",
       "mongodb://127.0.0.1:27017/db@x?appname=p:q@r"},
      {"mongodb://u:pw@127.0.0.1:27017/db@x", "mongodb://u:******@127.0.0.1:27017/db@x"},
      {"mongodb://u:pw@h1:1,h2:2/db@x?appname=a@b",
       "mongodb://u:******@h1:1,h2:2/db@x?appname=a@b"},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactUri(c.in), c.out) << c.in;
}

// A password is never shown where it stands as one; a short one, which also
// occurs inside addresses and numbers, is left alone there.
TEST(MaskPassword, MasksWherePasswordsStand) {
  struct Case {
    const char* text;
    const char* password;
    const char* out;
  } cases[] = {
      // Three bytes or more: wherever it occurs.
      {"xQx7Qx and Qx7", "Qx7", "x******Qx and ******"},
      {"127.0.0.1:12701", "127", "******.0.0.1:******01"},
      // Shorter: addresses and numbers stay whole.
      {"{ Addr: 127.0.0.1:27017, Type: Unknown, Average RTT: 1ms }", "1",
       "{ Addr: 127.0.0.1:27017, Type: Unknown, Average RTT: 1ms }"},
      {"Addr: 127.0.0.1:27017", "27", "Addr: 127.0.0.1:27017"},
      {"code 11000 at 10.1.1.1", "1", "code 11000 at 10.1.1.1"},
      // ... but in a url's user information, between quotes, or as a word
      // of its own, it is masked.
      {"mongodb://u:1@127.0.0.1:1/", "1", "mongodb://u:******@127.0.0.1:1/"},
      {"mongodb://u:27@127.0.0.1:27017/", "27", "mongodb://u:******@127.0.0.1:27017/"},
      {"password \"1\" refused, '1' too", "1", "password \"******\" refused, '******' too"},
      {"bad value 27 in update", "27", "bad value ****** in update"},
      {"1", "1", "******"},
      {"pwd=1;", "1", "pwd=******;"},
      {"[1,2]", "1", "[******,2]"},
      {"", "1", ""},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskPassword(c.text, c.password), c.out) << c.text;
}

TEST(StripCredential, KeepsEverythingButTheCredential) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mongodb://u:p@h:1/db?w=1", "mongodb://h:1/db?w=1"},
      {"mongodb://u:p@h1,h2/?authSource=x&replicaSet=rs&AUTHMECHANISM=PLAIN",
       "mongodb://h1,h2/?replicaSet=rs"},
      {"mongodb://h/"
       "?authMechanism=MONGODB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:t&gssapiServiceName=s",
       "mongodb://h/"},
      {"mongodb://h/?authSourceX=1&&w=1", "mongodb://h/?authSourceX=1&w=1"},
      {"mongodb://u@h", "mongodb://h"},
      // The database's '@' is not a credential: the host stays.
      {"mongodb://h/db@x?authSource=admin", "mongodb://h/db@x"},
      {"mongodb://u:p@h/db@x", "mongodb://h/db@x"},
      {"not a connection string", "not a connection string"},
  };
  for (const Case& c : cases) EXPECT_EQ(StripCredential(c.in), c.out) << c.in;
}

TEST(CountHosts, CountsTheEntriesOfTheHostList) {
  struct Case {
    const char* uri;
    size_t hosts;
  } cases[] = {
      {"mongodb://h/", 1},
      {"mongodb://u:p,w@h1,h2:27018/db?replicaSet=a,b", 2},  // commas elsewhere do not count
      {"mongodb://[::1]:1,[::1]:2,h/", 3},
      {"mongodb://h,h,h/", 3},  // duplicates too
      {"mongodb+srv://cluster.example.net/", 1},
      {"mongodb://", 1},
      {"mongodb://,,/", 3},
  };
  for (const Case& c : cases) EXPECT_EQ(CountHosts(SplitUri(c.uri).hosts), c.hosts) << c.uri;
}

TEST(Secrets, MasksEveryFormLongestFirst) {
  Secrets secrets;
  secrets.AddFromUri("mongodb://u:Hip%40po@h/");
  secrets.Add("Hip");
  secrets.Add("");
  EXPECT_EQ(secrets.Mask("Hip%40po and Hip@po and Hip"), "****** and ****** and ******");
  // A mask never lets a secret that overlaps it through.
  Secrets overlap;
  overlap.Add("aaa");
  EXPECT_EQ(overlap.Mask("aaaaaaa"), "************a");
  // A short one is masked where it stands as a password, and only there.
  Secrets short_one;
  short_one.AddFromUri("mongodb://u:1@h/");
  EXPECT_EQ(short_one.Mask("mongodb://u:1@127.0.0.1:1/ said \"1\""),
            "mongodb://u:******@127.0.0.1:1/ said \"******\"");
  EXPECT_EQ(Secrets().Mask("nothing to hide"), "nothing to hide");
}

}  // namespace
