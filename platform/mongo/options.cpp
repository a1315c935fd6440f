/*
 * Stores each option as given and returns the same object, so setters chain and a later call
 * replaces an earlier one. No value is checked or converted here; every field stays unset until
 * its setter is called, except the thread starter, which starts as the system's.
 */
#include "platform/mongo/options.h"

#include <utility>

namespace platform::mongo {

ClientOptions& ClientOptions::ApplyURI(std::string_view uri) {
  // Only the text is kept; nothing is parsed until the string's error is asked for.
  uri_ = uri;
  return *this;
}
ClientOptions& ClientOptions::SetMaxPoolSize(uint64_t n) {
  max_pool_size_ = n;
  return *this;
}
ClientOptions& ClientOptions::SetMinPoolSize(uint64_t n) {
  min_pool_size_ = n;
  return *this;
}
ClientOptions& ClientOptions::SetAuth(Credential cred) {
  // The credential is moved in whole, so fields left empty replace the string's too.
  credential_ = std::move(cred);
  return *this;
}
ClientOptions& ClientOptions::SetConnectTimeout(Limit limit) {
  connect_timeout_ = limit;
  return *this;
}
ClientOptions& ClientOptions::SetSocketTimeout(Limit limit) {
  socket_timeout_ = limit;
  return *this;
}
ClientOptions& ClientOptions::SetServerSelectionTimeout(Limit limit) {
  server_selection_timeout_ = limit;
  return *this;
}
ClientOptions& ClientOptions::SetHeartbeatInterval(std::chrono::nanoseconds interval) {
  heartbeat_interval_ = interval;
  return *this;
}
ClientOptions& ClientOptions::SetPoolUpkeepInterval(std::chrono::nanoseconds interval) {
  pool_upkeep_interval_ = interval;
  return *this;
}
ClientOptions& ClientOptions::SetThreadStarter(ThreadStarter start) {
  // Moved in; the starter is called only when the client starts its threads.
  thread_starter_ = std::move(start);
  return *this;
}

}  // namespace platform::mongo
