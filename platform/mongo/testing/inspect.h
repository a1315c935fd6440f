// For the MongoDB client adapter's tests: what a client runs with, read back
// from the client libmongoc made. Built into a library of its own,
// dbstress_mongo_testing, which only the test programs link: never part of
// the adapter the program ships, nor of what the database layer sees.
//
// No reading gives a password in the clear: the connection string has it
// masked, and the settings hold it as a HeldPassword, which compares with a
// text but prints as the mask. Each call takes a client from the client's
// pool and gives it back; any thread.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/testing/inspect.h is for the tests of platform/mongo's internals; outside them use platform/mongo/client.h, options.h or document.h"
#endif

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "platform/mongo/client.h"
#include "platform/mongo/redact.h"

namespace platform::mongo {

// A password as the client holds it: it can be compared with a text, and
// shows as kPasswordMask wherever it is printed (a failed test's message).
class HeldPassword {
 public:
  explicit HeldPassword(std::string text) : text_(std::move(text)) {}
  friend bool operator==(const HeldPassword& held, std::string_view candidate) {
    return held.text_ == candidate;
  }
  friend void PrintTo(const HeldPassword&, std::ostream* os) { *os << kPasswordMask; }

 private:
  std::string text_;
};

// The options libmongoc was handed, read back from the client's own URI,
// and the limits the adapter enforces itself.
struct ClientSettings {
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
  std::optional<HeldPassword> password;
  std::optional<std::string> auth_mechanism;
  std::string auth_source;           // the database libmongoc authenticates against
  std::string mechanism_properties;  // relaxed extended JSON, "{ }" when there are none
  std::string read_preference;       // "primary", "secondary", ...
};

// The adapter's own way into a client, for the readings below.
struct ClientInspection {
  static ClientSettings Settings(const Client& client);
  static std::string Uri(const Client& client);
};

inline ClientSettings EffectiveSettings(const Client& client) {
  return ClientInspection::Settings(client);
}

// The URI string as libmongoc ended up with it, the password masked.
inline std::string EffectiveUri(const Client& client) { return ClientInspection::Uri(client); }

}  // namespace platform::mongo
