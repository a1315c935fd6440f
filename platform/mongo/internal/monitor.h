// Internal to the MongoDB client adapter: what the client's monitoring has
// seen, kept from libmongoc's monitoring events (APM), for the texts of its
// errors.
//
// The deployment, for a server selection error: libmongoc's own listings
// leave out the servers it has never reached; this keeps every server the
// monitor opened, with its kind, its average round-trip time and the error
// of its latest failed check. Those events arrive on libmongoc's monitor
// threads; the text may be read from any thread. The Monitor must outlive
// the pool it is installed on. A selection fails at the end of its timeout,
// and the monitor may find a server again between that moment and the
// error's text: so the text an error shows is the one of the last spell
// without a server that takes writes, when that spell ended after the
// selection failed (TopologyTextAt).
//
// The last failed command, for a command error: libmongoc's error keeps the
// server's message but not its name for the error, and the reply
// update-one hands back is one libmongoc makes of its own, which for a
// command the server refused (ok: 0) holds the match and modify counts and
// nothing of the server's reply; only the monitor's command-failed event
// carries that. libmongoc runs a command and reports its failure on the
// thread that called it, so the failure is kept per thread: an operation
// forgets the last one before it starts and reads it when it has failed.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/monitor.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/mutex.h"
#include "platform/mongo/internal/handles.h"

namespace platform::mongo {

// The server's reply to a command that failed: its error code and name
// (empty when it gave none).
struct CommandFailure {
  uint32_t code = 0;
  std::string code_name;
};

// Forgets the calling thread's last failed command.
void ForgetCommandFailure();
// The calling thread's last failed command since it was forgotten; a code
// of 0 when there was none.
const CommandFailure& LastCommandFailure();

class Monitor {
 public:
  Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Has `pool` report its events here; before the pool's first client is
  // taken, so that no event is missed. False when libmongoc refuses.
  bool Install(const handles::ClientPool& pool);

  // "Type: T, Servers: [{ Addr: A, Type: T, Average RTT: Nms[, Last error: E] }, ...]"
  std::string TopologyText() const EXCLUDES(mu_);
  // The topology as a selection that failed at `failed` saw it: the current
  // text while no server takes writes; else, when the last spell without
  // one ended at or after `failed`, the text as it was at its end; else the
  // current text.
  std::string TopologyTextAt(std::chrono::steady_clock::time_point failed) const EXCLUDES(mu_);

 private:
  struct ServerState {
    std::string address;
    std::string type = "Unknown";
    int64_t rtt_ms = -1;
    std::string last_error;
  };

  // Only the opening of a server adds it, so that a late event about a
  // server already gone does not bring it back.
  ServerState* FindLocked(const char* address) REQUIRES(mu_);
  std::string TextLocked() const REQUIRES(mu_);
  // Whether a server of a kind that takes writes is known.
  bool WritableLocked() const REQUIRES(mu_);
  // What a change may end: whether a server that takes writes was known
  // before it, and else the text of the spell without one.
  struct BeforeChange {
    bool writable;
    std::string text;
  };
  BeforeChange BeforeChangeLocked() const REQUIRES(mu_);
  // After a change: keeps the text of a spell without a server that takes
  // writes when the change ended it.
  void AfterChangeLocked(const BeforeChange& before) REQUIRES(mu_);

  static void OnServerOpening(const mongoc_apm_server_opening_t* ev);
  static void OnServerClosed(const mongoc_apm_server_closed_t* ev);
  static void OnServerChanged(const mongoc_apm_server_changed_t* ev);
  static void OnHeartbeatFailed(const mongoc_apm_server_heartbeat_failed_t* ev);
  static void OnHeartbeatSucceeded(const mongoc_apm_server_heartbeat_succeeded_t* ev);
  static void OnTopologyChanged(const mongoc_apm_topology_changed_t* ev);
  static void OnCommandFailed(const mongoc_apm_command_failed_t* ev);

  handles::ApmCallbacks callbacks_;
  mutable Mutex mu_;
  std::string topology_type_ GUARDED_BY(mu_) = "Unknown";
  // In the order the monitor opened them.
  std::vector<ServerState> servers_ GUARDED_BY(mu_);
  // The text at the end of the last spell without a writable server.
  std::string unavailable_text_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point unavailable_ended_ GUARDED_BY(mu_){};
};

}  // namespace platform::mongo
