// Internal to the MongoDB client adapter: the state behind a Client (its
// slot gate, pool, monitor and upkeep, the masked secrets) and the errors
// its operations report. client.cpp drives it; the adapter's inspection
// (platform/mongo/testing/inspect.h) reads it, for the tests.
//
// The Client owns it whole and for its whole life. Members are destroyed in
// reverse order: the upkeep first (it uses the pool), then the pool (its
// monitor threads report to the monitor), then the monitor. Any thread may
// call it, as any thread may use the Client.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/client_impl.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <mongoc/mongoc.h>

#include "platform/base/error.h"
#include "platform/mongo/internal/handles.h"
#include "platform/mongo/internal/monitor.h"
#include "platform/mongo/internal/setup.h"
#include "platform/mongo/internal/upkeep.h"
#include "platform/runtime/fair_gate.h"

namespace platform::mongo {

// A server's error as the log shows it: its name in parentheses, when the
// server gave one, then its message.
std::string ServerErrorText(std::string_view code_name, std::string_view message);

struct ClientImpl {
  explicit ClientImpl(ClientSetup s)
      : gate(s.max_pool_size),
        min_pool_size(s.min_pool_size),
        secrets(std::move(s.secrets)),
        auth_error(std::move(s.auth_error)) {}

  // A client of the pool for one operation; counted for the upkeep, which
  // tops up beside the connections operations have in use.
  class OperationClient {
   public:
    explicit OperationClient(ClientImpl& impl) : impl_(impl), client_(impl.pool.Pop()) {
      ++impl_.operations;
    }
    ~OperationClient() { --impl_.operations; }
    OperationClient(const OperationClient&) = delete;
    OperationClient& operator=(const OperationClient&) = delete;
    mongoc_client_t* Get() const { return client_.Get(); }

   private:
    ClientImpl& impl_;
    handles::PooledClient client_;
  };

  // `began`: when the operation began. Its selection, which starts right
  // away, failed when its timeout ran out: the topology shown is the one of
  // that moment, not of the later one when the error is built.
  Error OperationError(const bson_error_t& err, std::chrono::steady_clock::time_point began,
                       const bson_t* reply = nullptr) const;

  // Operations of a client whose credential cannot authenticate fail as an
  // authentication would: once a server is there to refuse it.
  Error RefuseUnauthenticated(const OperationClient& client, bool for_writes) const;

  FairGate gate;
  const uint64_t min_pool_size;
  const Secrets secrets;
  const std::optional<std::string> auth_error;
  std::atomic<uint64_t> operations{0};                 // operation clients out of the pool
  std::chrono::milliseconds selection_timeout{30000};  // as libmongoc holds it
  Monitor monitor;
  handles::ClientPool pool;
  std::unique_ptr<PoolUpkeep> upkeep;
};

}  // namespace platform::mongo
