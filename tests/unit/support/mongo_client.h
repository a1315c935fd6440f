// Helpers shared by the tests of the MongoDB client adapter, and the
// vocabulary they share: `using namespace testing_support::mongo_client;`
// brings both.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/mongo/client.h"
#include "tests/unit/support/ferretdb_server.h"

namespace testing_support::mongo_client {

using platform::Error;
using platform::mongo::Client;
using platform::mongo::ClientOptions;
using platform::mongo::Credential;
using platform::mongo::Document;
using platform::mongo::Limit;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing_support::FerretDbServer;
using testing_support::FreePort;

inline constexpr int32_t kMaxMs = std::numeric_limits<int32_t>::max();
inline constexpr int64_t kNsPerMs = 1000000;
// A password no text may ever show.
inline constexpr const char* kSecret = "Zq7-Secr3t-Pw";

// A connection string for a host nobody listens on; creating a client never
// waits for a server, so the options can be checked without one.
inline std::string NowhereUri(const std::string& options = "", const std::string& userinfo = "") {
  static const uint16_t kPort = FreePort();
  return "mongodb://" + userinfo + "127.0.0.1:" + std::to_string(kPort) + "/" +
         (options.empty() ? "" : "?" + options);
}

inline std::unique_ptr<Client> MustCreate(const ClientOptions& opts) {
  platform::Result<std::unique_ptr<Client>> client = Client::Create(opts);
  EXPECT_TRUE(client.Ok()) << client.Error().Message();
  return client.Ok() ? std::move(*client) : nullptr;
}

inline Error CreateError(const ClientOptions& opts) {
  platform::Result<std::unique_ptr<Client>> client = Client::Create(opts);
  EXPECT_FALSE(client.Ok());
  return client.Error();
}

// Alice's credential for `mechanism`.
inline platform::mongo::Credential Cred(std::string mechanism, std::string source = "",
                                        std::string password = kSecret) {
  return platform::mongo::Credential{std::move(mechanism), std::move(source), "alice",
                                     std::move(password)};
}

// A limit given as nanoseconds, 0 meaning no limit.
inline Limit NsLimit(int64_t ns) {
  return ns == 0 ? Limit::NoLimit() : Limit(std::chrono::nanoseconds(ns));
}
inline std::chrono::nanoseconds Ns(int64_t ns) { return std::chrono::nanoseconds(ns); }

template <typename Pred>
bool Eventually(Pred pred, milliseconds limit) {
  const auto deadline = steady_clock::now() + limit;
  while (!pred()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

}  // namespace testing_support::mongo_client
