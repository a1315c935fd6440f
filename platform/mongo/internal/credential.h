// The credential rules of the client adapter: which authentication
// mechanisms exist, how each takes its password, and which source it
// authenticates against when the credential names none. One table serves
// every check; the checks are the ones libmongoc makes when a client is
// created, so that a credential that can never work fails there with the
// client's own texts. Pure functions: no I/O, no libmongoc; safe from any
// thread.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/credential.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/mongo/options.h"  // Credential

namespace platform::mongo {

// How a mechanism uses the credential's password.
enum class PasswordUse {
  kAlways,   // user name and password; an empty password is sent as such
  kIfGiven,  // sent when given, else taken from elsewhere (the environment)
  kNever,    // the mechanism has none (a certificate)
};

struct Mechanism {
  std::string_view name;  // exact; empty: negotiated with the server
  PasswordUse password;
  std::string_view default_source;  // when the credential names no source
  bool external_only;               // any source other than "$external" is refused
  bool saslprep;                    // the password is prepared with SASLprep
  bool available;                   // built into this client
};

// The mechanism called exactly `name` (letter case included), or null.
const Mechanism* FindMechanism(std::string_view name);

// The source a credential of the file authenticates against: its own, else
// its mechanism's default ("admin" for an unknown one).
std::string SourceOf(const Credential& cred);

// Checks a credential as the client looks it up when it is created:
// `source` is the one in force, or empty when the connection string leaves
// it to libmongoc, whose default suits the mechanism. The error never quotes
// the password.
Error CheckCredential(std::string_view mechanism, std::optional<std::string_view> source,
                      std::string_view password);

}  // namespace platform::mongo
