/*
 * Holds one table of authentication mechanisms, searched by exact name. SourceOf and
 * CheckCredential both read their rules from it. CheckCredential applies its checks in a fixed
 * order: the name is known, the mechanism is available, the source is allowed, and the password
 * passes SASLprep. It returns the first failure it meets.
 */
#include "platform/mongo/internal/credential.h"

#include <array>

#include "platform/base/result.h"
#include "platform/mongo/internal/saslprep.h"

namespace platform::mongo {
namespace {

constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kExternal = "$external";

// The empty name stands for the mechanism negotiated with the server. Only it and SCRAM-SHA-256
// prepare the password with SASLprep, and GSSAPI is the one entry that is unavailable.
constexpr std::array<Mechanism, 8> kMechanisms = {{
    // name            password               default    external saslprep available
    {"", PasswordUse::kAlways, kAdmin, false, true, true},
    {"SCRAM-SHA-1", PasswordUse::kAlways, kAdmin, false, false, true},
    {"SCRAM-SHA-256", PasswordUse::kAlways, kAdmin, false, true, true},
    {"MONGODB-CR", PasswordUse::kAlways, kAdmin, false, false, true},
    {"PLAIN", PasswordUse::kAlways, kExternal, false, false, true},
    {"MONGODB-X509", PasswordUse::kNever, kExternal, true, false, true},
    {"MONGODB-AWS", PasswordUse::kIfGiven, kAdmin, true, false, true},
    {"GSSAPI", PasswordUse::kIfGiven, kExternal, false, false, false},
}};

}  // namespace

// This is a linear, case-sensitive scan, so "scram-sha-1" finds nothing.
const Mechanism* FindMechanism(std::string_view name) {
  for (const Mechanism& m : kMechanisms)
    if (m.name == name) return &m;
  return nullptr;
}

// With an empty source, "PLAIN" gives "$external" and an unknown mechanism gives "admin".
std::string SourceOf(const Credential& cred) {
  if (!cred.source.empty()) return cred.source;
  const Mechanism* m = FindMechanism(cred.mechanism);
  return std::string(m ? m->default_source : kAdmin);
}

Error CheckCredential(std::string_view mechanism, std::optional<std::string_view> source,
                      std::string_view password) {
  const Mechanism* m = FindMechanism(mechanism);
  if (!m) return Error("unknown authenticator: " + std::string(mechanism));
  if (!m->available)
    return Error(std::string(m->name) + " support was not enabled when dbstress was built");
  // A source is checked only when one is given: MONGODB-X509 with "admin" is refused, while an
  // absent source passes.
  if (m->external_only && source && *source != kExternal)
    return Error(std::string(m->name) + " source must be empty or $external");
  if (m->saslprep) {
    // The message quotes SaslPrep's error, never the password.
    if (Result<std::string> prepared = SaslPrep(password); !prepared.Ok()) {
      std::string text =
          "the password cannot be prepared with SASLprep: " + prepared.Error().Message();
      if (m->name.empty()) text = "failed to create internal authenticator: " + text;
      return Error(text);
    }
  }
  // Every check passed.
  return Error();
}

}  // namespace platform::mongo
