// Internal to the MongoDB client adapter: the pool upkeep, which keeps
// MinPoolSize connections open to every server the monitor has reached.
//
// A background thread makes a round at start (as soon as the monitor has
// reached a server) and then once per interval: it takes from the pool
// enough clients to make MinPoolSize beside those operations have in use,
// has each of them connect (handshake and authentication) to every reached
// server, on up to 8 threads at once, and gives them back to the pool, which
// keeps them idle. A connection the server has dropped is opened anew at the
// next round.
//
// The open-files limit bounds what it keeps: at most a budget of
// connections in all (UpkeepFileBudget), so at most budget / servers
// clients. It takes the clients one at a time and holds only those it has
// made, so nothing it allocates grows with MinPoolSize; a round ends early
// at the first client that reaches no server (no descriptor left, or every
// server gone), and the next round tries again.
//
// Threads are started through the given ThreadStarter. When the upkeep's own
// thread cannot start, Start returns the error and there is no upkeep; when
// a helper thread of a round cannot start, the round goes on with fewer
// helpers and the first such failure is logged under "[MongoClient]".
//
// Start and the destructor are called by the client's owner; the in-use
// count is read on the upkeep's threads. The pool must outlive the upkeep.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/upkeep.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/mutex.h"
#include "platform/mongo/internal/handles.h"
#include "platform/runtime/tasks.h"

namespace platform::mongo {

// The open-files limit of the process (its soft limit); the largest value
// when there is none.
uint64_t OpenFilesLimit();

// How many pooled connections the upkeep may keep open in all when the
// process may open `open_files` files: what is left after a quarter of them,
// and at least 64, are kept for everything else (operations, the monitor,
// the process's own files).
uint64_t UpkeepFileBudget(uint64_t open_files);

class PoolUpkeep {
 public:
  // `connection_budget`: the connections it may keep open in all.
  PoolUpkeep(const handles::ClientPool& pool, uint64_t min_pool_size, uint64_t connection_budget,
             std::chrono::nanoseconds interval, std::function<uint64_t()> clients_in_use,
             ThreadStarter start_thread);
  // Ends the upkeep: wakes it and waits for the round in progress.
  ~PoolUpkeep();
  PoolUpkeep(const PoolUpkeep&) = delete;
  PoolUpkeep& operator=(const PoolUpkeep&) = delete;

  // Starts the background thread, once.
  [[nodiscard]] Error Start();

 private:
  void Loop() EXCLUDES(mu_);
  // Ids of the servers the monitor has reached.
  std::vector<uint32_t> ReachedServers() const;
  void TopUp(const std::vector<uint32_t>& servers) EXCLUDES(mu_);
  bool Stopping() EXCLUDES(mu_);

  const handles::ClientPool& pool_;
  const uint64_t min_pool_size_;
  const uint64_t connection_budget_;
  const std::chrono::nanoseconds interval_;
  const std::function<uint64_t()> clients_in_use_;
  const ThreadStarter start_thread_;
  bool helper_failure_logged_ = false;  // on the upkeep thread only

  Mutex mu_;
  CondVar cv_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace platform::mongo
