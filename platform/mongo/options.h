// The options a MongoDB client is created with: a connection string first,
// then setters that replace whatever the string set for the same option.
// Plain values: no I/O; a ClientOptions is used by one thread at a time.
// Client::Create (platform/mongo/client.h) checks them and tells how each
// reaches libmongoc; UriError, which parses the string, is defined with the
// client's set-up (platform/mongo/internal/setup.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/runtime/tasks.h"

namespace platform::mongo {

// A time limit: a duration, or no limit at all. A duration finer than a
// millisecond is rounded up to whole milliseconds (a limit never ends
// early); it must fit in 64-bit milliseconds.
class Limit {
 public:
  static constexpr Limit NoLimit() noexcept { return Limit(); }
  template <class Rep, class Period>
  constexpr explicit Limit(std::chrono::duration<Rep, Period> d)
      : bounded_(true), ms_(std::chrono::ceil<std::chrono::milliseconds>(d)) {}

  constexpr bool Bounded() const noexcept { return bounded_; }
  // The limit; zero when there is none.
  constexpr std::chrono::milliseconds Duration() const noexcept { return ms_; }
  friend constexpr bool operator==(const Limit&, const Limit&) = default;

 private:
  constexpr Limit() = default;
  bool bounded_ = false;
  std::chrono::milliseconds ms_{0};
};

// Who the client authenticates as; the rules each mechanism sets for it
// are checked when the client is created.
struct Credential {
  std::string mechanism;  // exact name, or empty to negotiate
  std::string source;     // empty: the mechanism's default
  std::string username;
  std::string password;
};

class ClientOptions {
 public:
  ClientOptions& ApplyURI(std::string_view uri);
  // Why the connection string cannot be used ("error parsing uri ...", the
  // error Create reports before any other), with the configured passwords
  // masked; empty when it parses.
  [[nodiscard]] Error UriError() const;
  // Connections that operations hold at once, over the whole client (see
  // platform/mongo/client.h); 0: no limit.
  ClientOptions& SetMaxPoolSize(uint64_t n);
  // Connections per server the pool upkeep keeps open.
  ClientOptions& SetMinPoolSize(uint64_t n);
  // Replaces the string's whole credential, mechanism properties included.
  ClientOptions& SetAuth(Credential cred);
  // Limits: positive durations, or Limit::NoLimit().
  ClientOptions& SetConnectTimeout(Limit limit);
  ClientOptions& SetSocketTimeout(Limit limit);
  ClientOptions& SetServerSelectionTimeout(Limit limit);
  // Time between two checks of each server; positive.
  ClientOptions& SetHeartbeatInterval(std::chrono::nanoseconds interval);
  // How often the pool upkeep tops the connections up to MinPoolSize
  // (positive); 60 s unless set.
  ClientOptions& SetPoolUpkeepInterval(std::chrono::nanoseconds interval);
  // How the client starts its own threads (the pool upkeep's); the
  // system's thread start unless set.
  ClientOptions& SetThreadStarter(ThreadStarter start);

  // What was set (for the client and for tests).
  const std::string& Uri() const { return uri_; }
  std::optional<uint64_t> MaxPoolSize() const { return max_pool_size_; }
  std::optional<uint64_t> MinPoolSize() const { return min_pool_size_; }
  const std::optional<Credential>& Auth() const { return credential_; }
  std::optional<Limit> ConnectTimeout() const { return connect_timeout_; }
  std::optional<Limit> SocketTimeout() const { return socket_timeout_; }
  std::optional<Limit> ServerSelectionTimeout() const { return server_selection_timeout_; }
  std::optional<std::chrono::nanoseconds> HeartbeatInterval() const { return heartbeat_interval_; }
  std::optional<std::chrono::nanoseconds> PoolUpkeepInterval() const {
    return pool_upkeep_interval_;
  }
  const ThreadStarter& GetThreadStarter() const { return thread_starter_; }

 private:
  std::string uri_;
  std::optional<uint64_t> max_pool_size_;
  std::optional<uint64_t> min_pool_size_;
  std::optional<Credential> credential_;
  std::optional<Limit> connect_timeout_;
  std::optional<Limit> socket_timeout_;
  std::optional<Limit> server_selection_timeout_;
  std::optional<std::chrono::nanoseconds> heartbeat_interval_;
  std::optional<std::chrono::nanoseconds> pool_upkeep_interval_;
  ThreadStarter thread_starter_ = StartSystemThread;
};

}  // namespace platform::mongo
