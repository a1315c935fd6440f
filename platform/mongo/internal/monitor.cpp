/*
 * Mirrors libmongoc's monitoring events into a list of servers and a topology type, guarded by
 * mu_, so that error texts can describe the deployment. It also keeps each thread's last failed
 * command outside the lock. The constructor registers static handlers, and Install passes `this`
 * as their context, which each handler casts back. Server closes and changes are bracketed by
 * BeforeChangeLocked and AfterChangeLocked. That pair saves the text of a spell without a writable
 * server at the moment a writable one appears. TopologyTextAt later prefers that saved text when
 * the spell ended no earlier than a selection's failure.
 */
#include "platform/mongo/internal/monitor.h"

#include <string_view>
#include <utility>

namespace platform::mongo {
namespace {

// Each thread has its own copy, so no lock is needed; a default-constructed value has code 0.
thread_local CommandFailure t_command_failure;

}  // namespace

// A default value has code 0 and an empty name, which callers of LastCommandFailure read as no
// failure.
void ForgetCommandFailure() { t_command_failure = CommandFailure(); }
const CommandFailure& LastCommandFailure() { return t_command_failure; }

Monitor::Monitor() : callbacks_(mongoc_apm_callbacks_new()) {
  mongoc_apm_set_server_opening_cb(callbacks_.get(), &Monitor::OnServerOpening);
  mongoc_apm_set_server_closed_cb(callbacks_.get(), &Monitor::OnServerClosed);
  mongoc_apm_set_server_changed_cb(callbacks_.get(), &Monitor::OnServerChanged);
  mongoc_apm_set_server_heartbeat_failed_cb(callbacks_.get(), &Monitor::OnHeartbeatFailed);
  mongoc_apm_set_server_heartbeat_succeeded_cb(callbacks_.get(), &Monitor::OnHeartbeatSucceeded);
  mongoc_apm_set_topology_changed_cb(callbacks_.get(), &Monitor::OnTopologyChanged);
  mongoc_apm_set_command_failed_cb(callbacks_.get(), &Monitor::OnCommandFailed);
}

bool Monitor::Install(const handles::ClientPool& pool) {
  return mongoc_client_pool_set_apm_callbacks(pool.Get(), callbacks_.get(), this);
}

std::string Monitor::TopologyText() const {
  const MutexLock lock(mu_);
  return TextLocked();
}

std::string Monitor::TopologyTextAt(std::chrono::steady_clock::time_point failed) const {
  const MutexLock lock(mu_);
  // Example: a selection fails at 30 s and a primary appears at 31 s, which saves the text at 31
  // s. Asked later with failed = 30 s, 31 >= 30, so the saved text is returned. With a spell that
  // ended at 29 s, or with no writable server now, the current text is returned instead.
  if (WritableLocked() && !unavailable_text_.empty() && unavailable_ended_ >= failed)
    return unavailable_text_;
  return TextLocked();
}

bool Monitor::WritableLocked() const {
  for (const ServerState& sv : servers_)
    if (sv.type == "Standalone" || sv.type == "RSPrimary" || sv.type == "Mongos" ||
        sv.type == "LoadBalancer")
      return true;
  return false;
}

Monitor::BeforeChange Monitor::BeforeChangeLocked() const {
  const bool writable = WritableLocked();
  // The text is built only when no writable server is known, since only then can the coming change
  // end a spell.
  return BeforeChange{writable, writable ? std::string() : TextLocked()};
}

void Monitor::AfterChangeLocked(const BeforeChange& before) {
  // Only the step from not writable to writable records anything; other changes keep the earlier
  // saved text and time.
  if (!before.writable && WritableLocked()) {
    unavailable_text_ = before.text;
    unavailable_ended_ = std::chrono::steady_clock::now();
  }
}

std::string Monitor::TextLocked() const {
  std::string out = "Type: " + topology_type_ + ", Servers: [";
  for (size_t i = 0; i < servers_.size(); ++i) {
    const ServerState& sv = servers_[i];
    if (i) out += ", ";
    out += "{ Addr: " + sv.address + ", Type: " + sv.type +
           ", Average RTT: " + std::to_string(sv.rtt_ms < 0 ? 0 : sv.rtt_ms) + "ms";
    if (!sv.last_error.empty()) out += ", Last error: " + sv.last_error;
    out += " }";
  }
  out += "]";
  return out;
}

Monitor::ServerState* Monitor::FindLocked(const char* address) {
  for (ServerState& sv : servers_)
    if (sv.address == address) return &sv;
  return nullptr;
}

void Monitor::OnServerOpening(const mongoc_apm_server_opening_t* ev) {
  auto* self = static_cast<Monitor*>(mongoc_apm_server_opening_get_context(ev));
  const char* address = mongoc_apm_server_opening_get_host(ev)->host_and_port;
  const MutexLock lock(self->mu_);
  // A repeated opening for the same address leaves a single entry.
  if (!self->FindLocked(address)) self->servers_.emplace_back().address = address;
}

void Monitor::OnServerClosed(const mongoc_apm_server_closed_t* ev) {
  auto* self = static_cast<Monitor*>(mongoc_apm_server_closed_get_context(ev));
  const std::string_view address = mongoc_apm_server_closed_get_host(ev)->host_and_port;
  const MutexLock lock(self->mu_);
  const BeforeChange before = self->BeforeChangeLocked();
  std::erase_if(self->servers_, [&](const ServerState& sv) { return sv.address == address; });
  self->AfterChangeLocked(before);
}

void Monitor::OnServerChanged(const mongoc_apm_server_changed_t* ev) {
  auto* self = static_cast<Monitor*>(mongoc_apm_server_changed_get_context(ev));
  const mongoc_server_description_t* sd = mongoc_apm_server_changed_get_new_description(ev);
  const MutexLock lock(self->mu_);
  const BeforeChange before = self->BeforeChangeLocked();
  if (ServerState* sv = self->FindLocked(mongoc_apm_server_changed_get_host(ev)->host_and_port)) {
    // These type names are the ones WritableLocked compares against.
    sv->type = mongoc_server_description_type(sd);
    sv->rtt_ms = mongoc_server_description_round_trip_time(sd);
  }
  self->AfterChangeLocked(before);
}

void Monitor::OnHeartbeatFailed(const mongoc_apm_server_heartbeat_failed_t* ev) {
  auto* self = static_cast<Monitor*>(mongoc_apm_server_heartbeat_failed_get_context(ev));
  bson_error_t err{};
  // The error is read before the lock is taken, keeping the locked section short.
  mongoc_apm_server_heartbeat_failed_get_error(ev, &err);
  const MutexLock lock(self->mu_);
  if (ServerState* sv =
          self->FindLocked(mongoc_apm_server_heartbeat_failed_get_host(ev)->host_and_port))
    sv->last_error = err.message;
}

void Monitor::OnHeartbeatSucceeded(const mongoc_apm_server_heartbeat_succeeded_t* ev) {
  auto* self = static_cast<Monitor*>(mongoc_apm_server_heartbeat_succeeded_get_context(ev));
  const MutexLock lock(self->mu_);
  if (ServerState* sv =
          self->FindLocked(mongoc_apm_server_heartbeat_succeeded_get_host(ev)->host_and_port))
    sv->last_error.clear();
}

void Monitor::OnTopologyChanged(const mongoc_apm_topology_changed_t* ev) {
  auto* self = static_cast<Monitor*>(mongoc_apm_topology_changed_get_context(ev));
  const mongoc_topology_description_t* td = mongoc_apm_topology_changed_get_new_description(ev);
  const MutexLock lock(self->mu_);
  // Not bracketed by BeforeChange, because writability depends only on servers_.
  self->topology_type_ = mongoc_topology_description_type(td);
}

// On the thread that ran the command.
void Monitor::OnCommandFailed(const mongoc_apm_command_failed_t* ev) {
  const bson_t* reply = mongoc_apm_command_failed_get_reply(ev);
  CommandFailure failed;
  bson_iter_t it;
  // A reply that is null, lacks the field or holds a non-number leaves the code at 0; the int64
  // value is narrowed to 32 bits.
  if (reply && bson_iter_init_find(&it, reply, "code") && BSON_ITER_HOLDS_NUMBER(&it))
    failed.code = static_cast<uint32_t>(bson_iter_as_int64(&it));
  if (reply && bson_iter_init_find(&it, reply, "codeName") && BSON_ITER_HOLDS_UTF8(&it))
    failed.code_name = bson_iter_utf8(&it, nullptr);
  // This replaces any earlier failure on this thread, whether or not ForgetCommandFailure ran
  // first.
  t_command_failure = std::move(failed);
}

}  // namespace platform::mongo
