// The MongoDB client the system uses: a thin layer over libmongoc.
//
// It gives the database layer a client with the behaviour it relies on and
// keeps libmongoc's own conventions out of it:
//   * libmongoc's log handler is silenced: standard error carries only the
//     system's own lines;
//   * MaxPoolSize bounds the connections per server that operations hold at
//     once, 0 meaning no limit; operations waiting for one are served first
//     come, first served (FairGate), with no time limit. The gate counts the
//     operations of the whole client: each holds one connection to one
//     server, so no server has more than MaxPoolSize in use, and with
//     several servers their sum stays within MaxPoolSize too;
//   * MinPoolSize n > 0 keeps n connections open per server, topped up at
//     client start and every 60 s by a background task;
//   * durations are nanoseconds; 0 means no limit; an unset duration keeps
//     the connection string's value, else the client default (30 s connect,
//     no socket limit, 30 s server selection, 10 s heartbeat). libmongoc
//     counts 32-bit milliseconds: a duration is rounded up to whole
//     milliseconds and capped at 2^31-1 ms (about 24.8 days), which is also
//     how "no limit" reaches it; the heartbeat is at least 500 ms. The
//     connect timeout also bounds the monitoring connections;
//   * the credential set here replaces the string's whole (mechanism
//     properties included); mechanism names are matched exactly. A password
//     mechanism without a user name, which libmongoc refuses outright, makes
//     a client whose operations fail with an authentication error once a
//     server is reachable;
//   * error texts are the forms users know ("error parsing uri ...",
//     "unknown authenticator: NAME", "server selection error: ..."), and
//     never contain the configured password.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bson_doc.h"
#include "platform/error.h"
#include "platform/fair_gate.h"

namespace platform::mongo {

// Initialises libmongoc once per process, with its log handler silenced.
// Safe to call more than once and from any thread.
void Initialize();

struct Credential {
  std::string mechanism;  // exact name, or empty to negotiate
  std::string source;     // empty: the mechanism's default
  std::string username;
  std::string password;
};

// Options of a client: a connection string first, then setters that replace
// whatever the string set for the same option.
class ClientOptions {
 public:
  ClientOptions& ApplyURI(std::string_view uri);
  ClientOptions& SetMaxPoolSize(uint64_t n);
  ClientOptions& SetMinPoolSize(uint64_t n);
  // Replaces the string's whole credential, mechanism properties included.
  ClientOptions& SetAuth(Credential cred);
  // Durations in nanoseconds; 0 means no limit.
  ClientOptions& SetConnectTimeout(int64_t ns);
  ClientOptions& SetSocketTimeout(int64_t ns);
  ClientOptions& SetServerSelectionTimeout(int64_t ns);
  ClientOptions& SetHeartbeatInterval(int64_t ns);
  // How often the pool upkeep tops the connections up to MinPoolSize, in
  // nanoseconds (> 0); 60 s unless set.
  ClientOptions& SetPoolUpkeepInterval(int64_t ns);

  // What was set (for the client and for tests).
  const std::string& uri() const { return uri_; }
  std::optional<uint64_t> max_pool_size() const { return max_pool_size_; }
  std::optional<uint64_t> min_pool_size() const { return min_pool_size_; }
  const std::optional<Credential>& credential() const { return credential_; }
  std::optional<int64_t> connect_timeout() const { return connect_timeout_; }
  std::optional<int64_t> socket_timeout() const { return socket_timeout_; }
  std::optional<int64_t> server_selection_timeout() const { return server_selection_timeout_; }
  std::optional<int64_t> heartbeat_interval() const { return heartbeat_interval_; }
  std::optional<int64_t> pool_upkeep_interval() const { return pool_upkeep_interval_; }

 private:
  std::string uri_;
  std::optional<uint64_t> max_pool_size_;
  std::optional<uint64_t> min_pool_size_;
  std::optional<Credential> credential_;
  std::optional<int64_t> connect_timeout_;
  std::optional<int64_t> socket_timeout_;
  std::optional<int64_t> server_selection_timeout_;
  std::optional<int64_t> heartbeat_interval_;
  std::optional<int64_t> pool_upkeep_interval_;
};

class Client {
 public:
  // Creates and starts a client: parses and checks the options, then starts
  // monitoring every host in the background. Does not wait for any server.
  // On failure: no client and the error.
  static std::pair<std::unique_ptr<Client>, Error> Create(const ClientOptions& opts);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The right of one operation to hold a pooled connection. Move-only; gives
  // itself back when it ends. Without a pool bound it holds nothing.
  class Slot {
   public:
    Slot() noexcept = default;
    Slot(Slot&&) noexcept = default;
    Slot& operator=(Slot&&) noexcept = default;
    bool held() const noexcept { return permit_.held(); }

   private:
    friend class Client;
    explicit Slot(FairGate::Permit permit) noexcept : permit_(std::move(permit)) {}
    FairGate::Permit permit_;
  };

  // Queues for a slot without holding a thread. `granted` runs exactly once
  // with the slot: at once on this thread when one is free and nobody waits
  // (always, without a bound), else on the thread whose slot ends; it must
  // only hand the work on.
  void AwaitSlot(std::function<void(Slot)> granted);

  // {ping: 1} against "admin" on a server matching the client's read
  // preference; takes and gives back a slot of its own (blocking); no
  // deadline.
  [[nodiscard]] Error Ping();

  // Update-one on db.collection with only upsert set, on the connection
  // `slot` admits; no deadline. The slot is given back when the call
  // returns, errors included. A slot that holds nothing under a bound is
  // first waited for, blocking.
  [[nodiscard]] Error UpdateOne(Slot slot, std::string_view db, std::string_view collection,
                                const Document& filter, const Document& update, bool upsert);

  // The URI string as libmongoc ended up with it, with the password masked
  // (for tests and diagnostics).
  std::string EffectiveUri() const;

  // What the client runs with: the options libmongoc was handed, read back
  // from the client's own URI, and the limits this layer enforces itself.
  // For tests and diagnostics.
  struct Settings {
    uint64_t max_pool_size = 0;  // operations holding a connection at once; 0: no limit
    uint64_t min_pool_size = 0;  // connections per server the upkeep keeps open
    // The options as libmongoc holds them; empty when it holds none.
    std::optional<int32_t> libmongoc_max_pool_size;
    std::optional<int32_t> libmongoc_min_pool_size;
    std::optional<int32_t> connect_timeout_ms;
    std::optional<int32_t> socket_timeout_ms;
    std::optional<int32_t> server_selection_timeout_ms;
    std::optional<int32_t> heartbeat_frequency_ms;
    std::optional<std::string> username;
    // The real password: compare it, never print it.
    std::optional<std::string> password;
    std::optional<std::string> auth_mechanism;
    std::string auth_source;           // the database libmongoc authenticates against
    std::string mechanism_properties;  // relaxed extended JSON, "{ }" when there are none
    std::string read_preference;       // "primary", "secondary", ...
  };
  Settings EffectiveSettings() const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The connection string with the password of its user information masked.
std::string RedactUri(std::string_view uri);

}  // namespace platform::mongo
