#include "platform/mongo/internal/credential.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace {

using platform::Error;
using platform::mongo::CheckCredential;
using platform::mongo::Credential;
using platform::mongo::SourceOf;

TEST(CredentialRules, CheckedAsTheClientLooksThemUp) {
  const std::string refused_by_saslprep = "a\x07z";
  struct Case {
    const char* mechanism;
    std::optional<std::string_view> source;
    std::string password;
    const char* error;    // empty: accepted
    bool prefix = false;  // `error` is the start, the reason follows
  } cases[] = {
      {"SCRAM-SHA-256", "admin", "pw", ""},
      {"SCRAM-SHA-1", std::nullopt, refused_by_saslprep, ""},  // SCRAM-SHA-1 does not prepare it
      {"MONGODB-CR", "admin", "", ""},
      {"PLAIN", "$external", "pw", ""},
      {"MONGODB-X509", std::nullopt, "", ""},  // libmongoc's default suits it
      {"MONGODB-X509", "$external", "", ""},
      {"MONGODB-AWS", "$external", "", ""},
      {"MONGODB-AWS", std::nullopt, "", ""},
      {"MONGODB-X509", "admin", "", "MONGODB-X509 source must be empty or $external"},
      {"MONGODB-AWS", "admin", "", "MONGODB-AWS source must be empty or $external"},
      {"GSSAPI", "$external", "", "GSSAPI support was not enabled when dbstress was built"},
      {"plain", "$external", "pw", "unknown authenticator: plain"},
      {"SCRAM-SHA-256 ", "admin", "pw", "unknown authenticator: SCRAM-SHA-256 "},
      {"SCRAM-SHA-256", "admin", refused_by_saslprep,
       "the password cannot be prepared with SASLprep: ", true},
      {"", "admin", refused_by_saslprep,
       "failed to create internal authenticator: the password cannot be prepared with SASLprep: ",
       true},
  };
  for (const Case& c : cases) {
    const Error err = CheckCredential(c.mechanism, c.source, c.password);
    const std::string want = c.error;
    if (want.empty()) {
      EXPECT_FALSE(err) << "'" << c.mechanism << "': " << err.Message();
    } else if (c.prefix) {
      ASSERT_TRUE(err) << c.mechanism;
      EXPECT_EQ(err.Message().rfind(want, 0), 0u) << err.Message();
      EXPECT_GT(err.Message().size(), want.size()) << "the reason is missing";
      EXPECT_EQ(err.Message().find('\x07'), std::string::npos) << "the password shows";
    } else {
      EXPECT_EQ(err.Message(), want) << c.mechanism;
    }
  }
}

TEST(CredentialRules, SourceIsTheCredentialsOwnElseTheMechanismsDefault) {
  struct Case {
    const char* mechanism;
    const char* source;
    const char* want;
  } cases[] = {
      {"", "", "admin"},
      {"SCRAM-SHA-1", "", "admin"},
      {"SCRAM-SHA-256", "", "admin"},
      {"MONGODB-CR", "", "admin"},
      {"PLAIN", "", "$external"},
      {"GSSAPI", "", "$external"},
      {"MONGODB-X509", "", "$external"},
      {"MONGODB-AWS", "", "admin"},  // and then refused: see above
      {"NO-SUCH-THING", "", "admin"},
      {"PLAIN", "ldap", "ldap"},
      {"SCRAM-SHA-256", "users", "users"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SourceOf(Credential{c.mechanism, c.source, "u", "p"}), c.want) << c.mechanism;
}

}  // namespace
