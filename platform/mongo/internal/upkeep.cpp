#include "platform/mongo/internal/upkeep.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/base/log.h"
#include "platform/mongo/document.h"
#include "platform/mongo/internal/bson_raw.h"

namespace platform::mongo {
namespace {

using std::chrono::steady_clock;

constexpr size_t kParallelism = 8;
constexpr auto kMonitorPoll = std::chrono::milliseconds(50);
// Open files the upkeep leaves to everything else: at least this many, and
// at least a quarter.
constexpr uint64_t kReservedFiles = 64;

}  // namespace

uint64_t OpenFilesLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY)
    return std::numeric_limits<uint64_t>::max();
  return lim.rlim_cur;
}

uint64_t UpkeepFileBudget(uint64_t open_files) {
  const uint64_t reserved = std::max(kReservedFiles, open_files / 4);
  return open_files > reserved ? open_files - reserved : 0;
}

PoolUpkeep::PoolUpkeep(const handles::ClientPool& pool, uint64_t min_pool_size,
                       uint64_t connection_budget, std::chrono::nanoseconds interval,
                       std::function<uint64_t()> clients_in_use, ThreadStarter start_thread)
    : pool_(pool),
      min_pool_size_(min_pool_size),
      connection_budget_(connection_budget),
      interval_(interval),
      clients_in_use_(std::move(clients_in_use)),
      start_thread_(std::move(start_thread)) {}

PoolUpkeep::~PoolUpkeep() {
  {
    const MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

Error PoolUpkeep::Start() {
  if (thread_.joinable()) return Error();
  Result<std::thread> started = start_thread_([this] { Loop(); });
  if (!started.Ok()) return started.Error();
  thread_ = std::move(*started);
  return Error();
}

bool PoolUpkeep::Stopping() {
  const MutexLock lock(mu_);
  return stopping_;
}

std::vector<uint32_t> PoolUpkeep::ReachedServers() const {
  const handles::PooledClient client = pool_.Pop();
  const handles::ServerDescriptions sds = handles::ServerDescriptions::Of(client.Get());
  std::vector<uint32_t> ids;
  for (size_t i = 0; i < sds.Size(); ++i) {
    const std::string_view type = mongoc_server_description_type(sds[i]);
    if (type != "Unknown" && type != "PossiblePrimary")
      ids.push_back(mongoc_server_description_id(sds[i]));
  }
  return ids;
}

void PoolUpkeep::TopUp(const std::vector<uint32_t>& servers) {
  const uint64_t per_client = std::max<uint64_t>(servers.size(), 1);
  const uint64_t target = std::min(min_pool_size_, connection_budget_ / per_client);
  const uint64_t in_use = clients_in_use_();
  if (in_use >= target) return;
  const uint64_t wanted = target - in_use;
  // Grows with the clients made, never ahead of them; they go back to the
  // pool, which keeps them idle, when it ends. Under made_mu.
  Mutex made_mu;
  std::vector<handles::PooledClient> made;
  std::atomic<uint64_t> started{0};
  std::atomic<bool> exhausted{false};
  const handles::ReadPrefs nearest(mongoc_read_prefs_new(MONGOC_READ_NEAREST));
  Document ping;
  ping.AppendInt32("ping", 1);
  auto connect = [&] {
    while (!exhausted && !Stopping() && started++ < wanted) {
      // The pool hands out its idle clients first, so only the missing ones
      // are made; idle clients are never closed (libmongoc's minPoolSize is
      // 0).
      handles::PooledClient client = pool_.Pop();
      bool reached = false;
      for (uint32_t id : servers) {
        // A connection that exists already only answers the ping. One that
        // the server has dropped fails it and is closed, so a second ping
        // opens a new one.
        bson_error_t err{};
        if (mongoc_client_command_simple_with_server_id(client.Get(), "admin", RawBson(ping),
                                                        nearest.get(), id, nullptr, &err) ||
            mongoc_client_command_simple_with_server_id(client.Get(), "admin", RawBson(ping),
                                                        nearest.get(), id, nullptr, &err))
          reached = true;
      }
      {
        const MutexLock lock(made_mu);
        made.push_back(std::move(client));
      }
      if (!reached) exhausted = true;
    }
  };
  std::vector<std::thread> helpers;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(wanted, kParallelism));
  for (size_t i = 1; i < n; ++i) {
    Result<std::thread> helper = start_thread_(connect);
    if (!helper.Ok()) {
      if (!std::exchange(helper_failure_logged_, true))
        Log("[MongoClient] cannot start a pool upkeep thread:", helper.Error(),
            "- the upkeep opens its connections with fewer threads");
      break;
    }
    helpers.push_back(std::move(*helper));
  }
  connect();
  for (std::thread& t : helpers) t.join();
}

void PoolUpkeep::Loop() {
  const MutexLock lock(mu_);
  while (!stopping_) {
    const auto next_round = steady_clock::now() + interval_;
    // At start the monitor has not reached any server yet: wait for it.
    std::vector<uint32_t> servers;
    while (!stopping_ && steady_clock::now() < next_round) {
      mu_.Unlock();
      servers = ReachedServers();
      mu_.Lock();
      if (!servers.empty() || stopping_) break;
      cv_.WaitFor(mu_, kMonitorPoll);
    }
    if (stopping_) break;
    if (!servers.empty()) {
      mu_.Unlock();
      TopUp(servers);
      mu_.Lock();
    }
    while (!stopping_ && steady_clock::now() < next_round) cv_.WaitUntil(mu_, next_round);
  }
}

}  // namespace platform::mongo
