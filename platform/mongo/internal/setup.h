// Internal to the MongoDB client adapter: turns ClientOptions into what
// libmongoc is created from, checking on the way what the client could not
// honour.
//
//   * The connection string is parsed by libmongoc; its refusals read
//     "error parsing uri: ...", and a direct connection to several hosts
//     "a direct connection cannot be made if multiple hosts are specified".
//     A string that lists more than 100 hosts is refused before libmongoc
//     sees it ("error parsing uri: the connection string lists N hosts;
//     ..."), counted in linear time.
//   * A credential of the options replaces the string's whole: the URI is
//     parsed again from the string without its credential
//     (StripCredential), and the options' one is set on it. Every
//     credential, the string's included, is checked by the credential rules
//     (platform/mongo/internal/credential.h). A password mechanism without a user
//     name, which libmongoc refuses outright, gives a client whose
//     operations fail with an authentication error (auth_error).
//   * Limits and intervals are converted here, once, to libmongoc's 32-bit
//     milliseconds: rounded up, capped at 2^31-1 ms, which is also how "no
//     limit" reaches it; the heartbeat is at least 500 ms. A limit or an
//     interval the options leave unset keeps the string's value, else the
//     client default (10 s connect, no socket limit, 30 s server selection,
//     10 s heartbeat). The connect timeout is libmongoc's one value for the
//     operations' connections and the monitoring ones alike.
//   * The pool sizes are kept for the adapter's own gate and upkeep;
//     libmongoc's own pool is set never to block and never to close.
//   * Every error text has the configured passwords masked.
// Pure apart from libmongoc's parsing; safe from any thread.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/setup.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/result.h"
#include "platform/mongo/internal/handles.h"
#include "platform/mongo/internal/uri.h"
#include "platform/mongo/options.h"

namespace platform::mongo {

// What libmongoc's pool is made from, and what the adapter enforces itself.
struct ClientSetup {
  handles::Uri uri;
  uint64_t max_pool_size = 0;  // operations holding a connection at once; 0: no limit
  uint64_t min_pool_size = 0;  // connections per server the upkeep keeps open
  std::chrono::nanoseconds upkeep_interval{0};
  Secrets secrets;
  // Set when the credential can never authenticate: the error its
  // operations report once a server is there to refuse it.
  std::optional<std::string> auth_error;
};

// Parses and checks `opts`. On failure the error is the one Client::Create
// returns.
Result<ClientSetup> PrepareClient(const ClientOptions& opts);

// An int32 option as the URI holds it. libmongoc's own getter returns its
// fallback for a stored 0, which hides what the string said.
std::optional<int32_t> IntOption(const mongoc_uri_t* uri, const char* key);

}  // namespace platform::mongo
