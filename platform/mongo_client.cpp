#include "platform/mongo_client.h"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/fair_gate.h"
#include "platform/mongo_error_kind.h"
#include "platform/saslprep.h"

namespace platform::mongo {
namespace {

using std::chrono::steady_clock;

constexpr int32_t kNoLimitMs = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinHeartbeatMs = 500;  // libmongoc refuses anything shorter
constexpr int32_t kDefaultConnectMs = 30000;
constexpr int32_t kDefaultServerSelectionMs = 30000;
constexpr int32_t kDefaultHeartbeatMs = 10000;
constexpr uint64_t kDefaultMaxPoolSize = 100;
constexpr std::chrono::nanoseconds kDefaultUpkeepInterval = std::chrono::seconds(60);
constexpr size_t kUpkeepParallelism = 8;
constexpr const char* kMask = "******";

// libmongoc's text for directConnection=true with several hosts (1.23).
constexpr const char* kMongocDirectMultiHost = "Multiple seeds not allowed with directConnection option";

const char* const kMechanisms[] = {"SCRAM-SHA-1", "SCRAM-SHA-256", "MONGODB-CR", "PLAIN",
                                   "MONGODB-X509", "MONGODB-AWS", "GSSAPI"};

bool KnownMechanism(std::string_view m) {
  return std::any_of(std::begin(kMechanisms), std::end(kMechanisms),
                     [m](const char* k) { return m == k; });
}

// Mechanisms that authenticate with a user name and a password.
bool PasswordMechanism(std::string_view m) {
  return m.empty() || m == "SCRAM-SHA-1" || m == "SCRAM-SHA-256" || m == "MONGODB-CR" ||
         m == "PLAIN";
}

std::string DefaultSource(std::string_view mechanism) {
  if (mechanism == "PLAIN" || mechanism == "GSSAPI" || mechanism == "MONGODB-X509")
    return "$external";
  return "admin";
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// ---- Connection string text ------------------------------------------------

// The user information of a connection string: what lies between "://" and
// the last '@' before the options. Wider than what any parser accepts, so
// that a password is found (and masked) even in a string that fails to parse.
struct UserInfo {
  size_t begin = 0;          // first character after "://"
  size_t at = 0;             // the '@' that ends it
  size_t password = std::string_view::npos;  // first character of the password, if any
};

std::optional<UserInfo> FindUserInfo(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  UserInfo info;
  info.begin = scheme + 3;
  size_t query = uri.find('?', info.begin);
  std::string_view head = uri.substr(0, query);
  size_t at = head.rfind('@');
  if (at == std::string_view::npos || at < info.begin) return std::nullopt;
  info.at = at;
  size_t colon = uri.find(':', info.begin);
  if (colon < at) info.password = colon + 1;
  return info;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The authority ("user:pass@host1,host2") as libmongoc cuts it: up to the
// first '/'.
std::string_view Authority(std::string_view uri) {
  size_t scheme = uri.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = uri.substr(scheme + 3);
  return rest.substr(0, rest.find('/'));
}

// The connection string without its credential: no user information and none
// of the options that make up a credential. libmongoc has no way to take a
// user name or a mechanism away once parsed, so a credential that replaces
// the string's is applied to a URI parsed from this text.
std::string StripCredential(std::string_view uri) {
  std::string out(uri);
  size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  size_t begin = scheme + 3;
  size_t slash = out.find('/', begin);
  size_t at = out.find('@', begin);
  if (at != std::string::npos && at < slash) {
    out.erase(begin, at + 1 - begin);
    slash = out.find('/', begin);
  }
  if (slash == std::string::npos) return out;
  size_t query = out.find('?', slash);
  if (query == std::string::npos) return out;
  static const char* const kCredentialOptions[] = {"authMechanism", "authSource",
                                                   "authMechanismProperties", "gssapiServiceName"};
  std::string kept;
  std::string_view options = std::string_view(out).substr(query + 1);
  while (!options.empty()) {
    size_t amp = options.find('&');
    std::string_view option = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
    std::string_view key = option.substr(0, option.find('='));
    bool drop = std::any_of(std::begin(kCredentialOptions), std::end(kCredentialOptions),
                            [key](const char* k) { return EqualsIgnoreCase(key, k); });
    if (drop || option.empty()) continue;
    if (!kept.empty()) kept += '&';
    kept += option;
  }
  out.erase(kept.empty() ? query : query + 1);
  out += kept;
  return out;
}

// ---- Secrets ---------------------------------------------------------------

// Every form of the configured passwords that a text could quote.
class Secrets {
 public:
  void Add(std::string_view s) {
    if (!s.empty()) secrets_.emplace_back(s);
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  }
  std::string Mask(std::string text) const {
    for (const std::string& s : secrets_) {
      for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + std::strlen(kMask)))
        text.replace(pos, s.size(), kMask);
    }
    return text;
  }

 private:
  std::vector<std::string> secrets_;
};

// ---- libmongoc values ------------------------------------------------------

struct UriDeleter {
  void operator()(mongoc_uri_t* u) const { mongoc_uri_destroy(u); }
};
using UriPtr = std::unique_ptr<mongoc_uri_t, UriDeleter>;

// An int32 option as the URI holds it. libmongoc's own getter returns its
// fallback for a stored 0, which hides what the string said.
std::optional<int32_t> IntOption(const mongoc_uri_t* uri, const char* key) {
  bson_iter_t it;
  const bson_t* options = mongoc_uri_get_options(uri);
  if (options && bson_iter_init_find_case(&it, options, key) && BSON_ITER_HOLDS_INT32(&it))
    return bson_iter_int32(&it);
  return std::nullopt;
}

// A limit in nanoseconds as libmongoc's milliseconds: whole milliseconds
// rounded up (a limit never ends early), 0 meaning no limit, which libmongoc
// can only express as its largest value.
int32_t LimitMs(int64_t ns) {
  if (ns == 0) return kNoLimitMs;
  int64_t ms = ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
  return static_cast<int32_t>(std::min<int64_t>(ms, kNoLimitMs));
}

int32_t HeartbeatMs(int64_t ns) {
  return std::max(kMinHeartbeatMs, LimitMs(ns));
}

// A limit the string sets, in this layer's meaning: 0 is no limit.
std::optional<int32_t> StringLimitMs(const mongoc_uri_t* uri, const char* key) {
  std::optional<int32_t> v = IntOption(uri, key);
  if (v && *v == 0) return kNoLimitMs;
  return v;
}

std::string ReadModeName(mongoc_read_mode_t mode) {
  switch (mode) {
    case MONGOC_READ_PRIMARY: return "primary";
    case MONGOC_READ_SECONDARY: return "secondary";
    case MONGOC_READ_PRIMARY_PREFERRED: return "primaryPreferred";
    case MONGOC_READ_SECONDARY_PREFERRED: return "secondaryPreferred";
    case MONGOC_READ_NEAREST: return "nearest";
  }
  return "unknown";
}

std::string BsonJson(const bson_t* doc) {
  if (!doc) return "{ }";
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(doc, &len);
  std::string out(s ? s : "{ }", s ? len : 3);
  bson_free(s);
  return out;
}

// Whether `key` holds an error: a non-empty array or a document.
bool HasErrors(const bson_t* reply, const char* key) {
  bson_iter_t it, child;
  if (!bson_iter_init_find(&it, reply, key)) return false;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) return true;
  return BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) && bson_iter_next(&child);
}

// ---- Credential ------------------------------------------------------------

// Checks a credential the way the client looks it up when it is created.
// `source` is the one in force (defaults already applied).
Error CheckCredential(const std::string& mechanism, const std::string& source,
                      const std::string& password) {
  if (mechanism == "GSSAPI")
    return Error("GSSAPI support was not enabled when dbstress was built");
  if (!mechanism.empty() && !KnownMechanism(mechanism))
    return Error("unknown authenticator: " + mechanism);
  if (mechanism == "MONGODB-AWS" && source != "$external")
    return Error("MONGODB-AWS source must be empty or $external");
  if (mechanism == "MONGODB-X509" && source != "$external")
    return Error("MONGODB-X509 source must be empty or $external");
  if (mechanism.empty() || mechanism == "SCRAM-SHA-256") {
    std::string prepared;
    if (Error err = SaslPrep(password, &prepared)) {
      std::string text = "the password cannot be prepared with SASLprep: " + err.message();
      if (mechanism.empty()) text = "failed to create internal authenticator: " + text;
      return Error(text);
    }
  }
  return Error();
}

bool ApplyCredential(mongoc_uri_t* uri, const Credential& cred, const std::string& source) {
  bool ok = true;
  bool password_mechanism = PasswordMechanism(cred.mechanism);
  // A password mechanism always sends a password, an empty one included. The
  // certificate and the cloud mechanisms take what is not given from
  // elsewhere (the certificate, the environment); X509 uses no password.
  if (!cred.username.empty()) ok = ok && mongoc_uri_set_username(uri, cred.username.c_str());
  if ((password_mechanism || !cred.password.empty()) && cred.mechanism != "MONGODB-X509")
    ok = ok && mongoc_uri_set_password(uri, cred.password.c_str());
  if (!cred.mechanism.empty()) ok = ok && mongoc_uri_set_auth_mechanism(uri, cred.mechanism.c_str());
  ok = ok && mongoc_uri_set_auth_source(uri, source.c_str());
  return ok;
}

}  // namespace

// ---- Process set-up ----------------------------------------------------------

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Standard error carries only the system's own lines.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
    mongoc_log_trace_disable();
    mongoc_init();
  });
}

ClientOptions& ClientOptions::ApplyURI(std::string_view uri) { uri_ = uri; return *this; }
ClientOptions& ClientOptions::SetMaxPoolSize(uint64_t n) { max_pool_size_ = n; return *this; }
ClientOptions& ClientOptions::SetMinPoolSize(uint64_t n) { min_pool_size_ = n; return *this; }
ClientOptions& ClientOptions::SetAuth(Credential c) { credential_ = std::move(c); return *this; }
ClientOptions& ClientOptions::SetConnectTimeout(int64_t ns) { connect_timeout_ = ns; return *this; }
ClientOptions& ClientOptions::SetSocketTimeout(int64_t ns) { socket_timeout_ = ns; return *this; }
ClientOptions& ClientOptions::SetServerSelectionTimeout(int64_t ns) { server_selection_timeout_ = ns; return *this; }
ClientOptions& ClientOptions::SetHeartbeatInterval(int64_t ns) { heartbeat_interval_ = ns; return *this; }
ClientOptions& ClientOptions::SetPoolUpkeepInterval(int64_t ns) { pool_upkeep_interval_ = ns; return *this; }

std::string RedactUri(std::string_view uri) {
  std::string out(uri);
  std::optional<UserInfo> info = FindUserInfo(uri);
  if (info && info->password != std::string_view::npos && info->password < info->at)
    out.replace(info->password, info->at - info->password, kMask);
  return out;
}

// ---- The client --------------------------------------------------------------

struct Client::Impl {
  Impl(uint64_t max_pool, uint64_t min_pool, std::chrono::nanoseconds upkeep_every, Secrets s)
      : gate(max_pool), min_pool_size(min_pool), upkeep_interval(upkeep_every), secrets(std::move(s)) {}

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(upkeep_mu);
      stopping = true;
    }
    upkeep_cv.notify_all();
    if (upkeep.joinable()) upkeep.join();
    if (pool) mongoc_client_pool_destroy(pool);
    if (callbacks) mongoc_apm_callbacks_destroy(callbacks);
  }

  // A client of the pool, taken for one operation under the fair gate,
  // unless the thread already holds a slot granted by AwaitSlot.
  class Lease {
   public:
    explicit Lease(Impl& impl) : impl_(impl), gated_(t_held_slot != &impl) {
      if (gated_) impl_.gate.Acquire();
      client_ = mongoc_client_pool_pop(impl_.pool);
    }
    ~Lease() {
      mongoc_client_pool_push(impl_.pool, client_);
      if (gated_) impl_.gate.Release();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    Impl& impl_;
    const bool gated_;
    mongoc_client_t* client_;
  };

  // The client whose slot the calling thread holds, if any.
  static thread_local const Impl* t_held_slot;

  // A client of the pool for the adapter's own use (introspection, upkeep),
  // outside the gate: it holds no operation's connection.
  class Borrow {
   public:
    explicit Borrow(mongoc_client_pool_t* pool) : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}
    ~Borrow() { mongoc_client_pool_push(pool_, client_); }
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    mongoc_client_t* get() const { return client_; }

   private:
    mongoc_client_pool_t* pool_;
    mongoc_client_t* client_;
  };

  Error OperationError(const bson_error_t& err, const bson_t* reply = nullptr) const {
    if (err.domain == MONGOC_ERROR_SERVER_SELECTION && err.code == MONGOC_ERROR_SERVER_SELECTION_FAILURE)
      return Error(secrets.Mask("server selection error: server selection timeout, current topology: { " +
                                TopologyText() + " }"), ErrorKind::ServerSelection);
    return Error(secrets.Mask(err.message), ClassifyError(err, reply));
  }

  // The topology as the monitor last saw it, every known server included
  // (libmongoc's own listings leave out the servers it has not reached).
  std::string TopologyText() const {
    std::lock_guard<std::mutex> lock(apm_mu);
    std::string out = "Type: " + topology_type + ", Servers: [";
    for (size_t i = 0; i < servers.size(); ++i) {
      const ServerState& sv = servers[i];
      if (i) out += ", ";
      out += "{ Addr: " + sv.address + ", Type: " + sv.type +
             ", Average RTT: " + std::to_string(sv.rtt_ms < 0 ? 0 : sv.rtt_ms) + "ms";
      if (!sv.last_error.empty()) out += ", Last error: " + sv.last_error;
      out += " }";
    }
    out += "]";
    return out;
  }

  // Operations of a client whose credential cannot authenticate fail as an
  // authentication would: once a server is there to refuse it.
  Error RefuseUnauthenticated(mongoc_client_t* client, bool for_writes) const {
    bson_error_t err{};
    mongoc_server_description_t* sd = mongoc_client_select_server(
        client, for_writes, for_writes ? nullptr : mongoc_client_get_read_prefs(client), &err);
    if (!sd) return OperationError(err);
    mongoc_server_description_destroy(sd);
    return Error(secrets.Mask(*auth_error), ErrorKind::Command);
  }

  // ---- Monitoring events (on libmongoc's monitor threads) ----

  struct ServerState {
    std::string address;
    std::string type = "Unknown";
    int64_t rtt_ms = -1;
    std::string last_error;
  };

  // Under apm_mu. Only the opening of a server adds it, so that a late
  // event about a server already gone does not bring it back.
  ServerState* FindServer(const char* address) {
    for (ServerState& sv : servers)
      if (sv.address == address) return &sv;
    return nullptr;
  }

  static void OnServerOpening(const mongoc_apm_server_opening_t* ev) {
    auto* self = static_cast<Impl*>(mongoc_apm_server_opening_get_context(ev));
    const char* address = mongoc_apm_server_opening_get_host(ev)->host_and_port;
    std::lock_guard<std::mutex> lock(self->apm_mu);
    if (!self->FindServer(address)) self->servers.emplace_back().address = address;
  }
  static void OnServerClosed(const mongoc_apm_server_closed_t* ev) {
    auto* self = static_cast<Impl*>(mongoc_apm_server_closed_get_context(ev));
    std::string address = mongoc_apm_server_closed_get_host(ev)->host_and_port;
    std::lock_guard<std::mutex> lock(self->apm_mu);
    std::erase_if(self->servers, [&](const ServerState& sv) { return sv.address == address; });
  }
  static void OnServerChanged(const mongoc_apm_server_changed_t* ev) {
    auto* self = static_cast<Impl*>(mongoc_apm_server_changed_get_context(ev));
    const mongoc_server_description_t* sd = mongoc_apm_server_changed_get_new_description(ev);
    std::lock_guard<std::mutex> lock(self->apm_mu);
    if (ServerState* sv = self->FindServer(mongoc_apm_server_changed_get_host(ev)->host_and_port)) {
      sv->type = mongoc_server_description_type(sd);
      sv->rtt_ms = mongoc_server_description_round_trip_time(sd);
    }
  }
  static void OnHeartbeatFailed(const mongoc_apm_server_heartbeat_failed_t* ev) {
    auto* self = static_cast<Impl*>(mongoc_apm_server_heartbeat_failed_get_context(ev));
    bson_error_t err;
    mongoc_apm_server_heartbeat_failed_get_error(ev, &err);
    std::lock_guard<std::mutex> lock(self->apm_mu);
    if (ServerState* sv = self->FindServer(mongoc_apm_server_heartbeat_failed_get_host(ev)->host_and_port))
      sv->last_error = err.message;
  }
  static void OnHeartbeatSucceeded(const mongoc_apm_server_heartbeat_succeeded_t* ev) {
    auto* self = static_cast<Impl*>(mongoc_apm_server_heartbeat_succeeded_get_context(ev));
    std::lock_guard<std::mutex> lock(self->apm_mu);
    if (ServerState* sv = self->FindServer(mongoc_apm_server_heartbeat_succeeded_get_host(ev)->host_and_port))
      sv->last_error.clear();
  }
  static void OnTopologyChanged(const mongoc_apm_topology_changed_t* ev) {
    auto* self = static_cast<Impl*>(mongoc_apm_topology_changed_get_context(ev));
    const mongoc_topology_description_t* td = mongoc_apm_topology_changed_get_new_description(ev);
    std::lock_guard<std::mutex> lock(self->apm_mu);
    self->topology_type = mongoc_topology_description_type(td);
  }

  // ---- Pool upkeep: MinPoolSize connections per server ----

  // Ids of the servers the monitor has reached.
  std::vector<uint32_t> ReachedServers() {
    Borrow c(pool);
    std::vector<uint32_t> ids;
    size_t n = 0;
    mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(c.get(), &n);
    for (size_t i = 0; i < n; ++i) {
      std::string_view type = mongoc_server_description_type(sds[i]);
      if (type != "Unknown" && type != "PossiblePrimary") ids.push_back(mongoc_server_description_id(sds[i]));
    }
    mongoc_server_descriptions_destroy_all(sds, n);
    return ids;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(upkeep_mu);
    return stopping;
  }

  // Makes the pool hold, beside the clients that operations have in use,
  // enough idle clients to make min_pool_size, each connected (handshake and
  // authentication done) to every server reached so far.
  void TopUp(const std::vector<uint32_t>& servers) {
    uint64_t in_use = gate.in_use();
    if (in_use >= min_pool_size) return;
    std::vector<mongoc_client_t*> clients(min_pool_size - in_use);
    // The pool hands out its idle clients first, so only the missing ones
    // are made; idle clients are never closed (libmongoc's minPoolSize is 0).
    for (mongoc_client_t*& c : clients) c = mongoc_client_pool_pop(pool);
    mongoc_read_prefs_t* nearest = mongoc_read_prefs_new(MONGOC_READ_NEAREST);
    std::atomic<size_t> next{0};
    auto connect = [&] {
      bson_t ping = BSON_INITIALIZER;
      BSON_APPEND_INT32(&ping, "ping", 1);
      for (size_t i = next++; i < clients.size() && !Stopping(); i = next++) {
        for (uint32_t id : servers) {
          // A connection that exists already only answers the ping. One
          // that the server has dropped fails it and is closed, so a second
          // ping opens a new one.
          bson_error_t err;
          if (!mongoc_client_command_simple_with_server_id(clients[i], "admin", &ping, nearest, id, nullptr,
                                                           &err))
            mongoc_client_command_simple_with_server_id(clients[i], "admin", &ping, nearest, id, nullptr, &err);
        }
      }
      bson_destroy(&ping);
    };
    std::vector<std::thread> workers;
    size_t n = std::min(clients.size(), kUpkeepParallelism);
    for (size_t i = 1; i < n; ++i) workers.emplace_back(connect);
    connect();
    for (std::thread& t : workers) t.join();
    mongoc_read_prefs_destroy(nearest);
    for (mongoc_client_t* c : clients) mongoc_client_pool_push(pool, c);
  }

  void UpkeepLoop() {
    std::unique_lock<std::mutex> lock(upkeep_mu);
    while (!stopping) {
      const auto next_round = steady_clock::now() + upkeep_interval;
      // At start the monitor has not reached any server yet: wait for it.
      std::vector<uint32_t> servers;
      while (!stopping && steady_clock::now() < next_round) {
        lock.unlock();
        servers = ReachedServers();
        lock.lock();
        if (!servers.empty() || stopping) break;
        upkeep_cv.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (stopping) break;
      if (!servers.empty()) {
        lock.unlock();
        TopUp(servers);
        lock.lock();
      }
      upkeep_cv.wait_until(lock, next_round, [this] { return stopping; });
    }
  }

  FairGate gate;
  const uint64_t min_pool_size;
  const std::chrono::nanoseconds upkeep_interval;
  const Secrets secrets;
  mongoc_client_pool_t* pool = nullptr;
  mongoc_apm_callbacks_t* callbacks = nullptr;

  // Set when the credential can never authenticate; see RefuseUnauthenticated.
  std::optional<std::string> auth_error;

  mutable std::mutex apm_mu;
  std::string topology_type = "Unknown";
  std::vector<ServerState> servers;  // in the order the monitor opened them

  std::mutex upkeep_mu;
  std::condition_variable upkeep_cv;
  bool stopping = false;
  std::thread upkeep;
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

thread_local const Client::Impl* Client::Impl::t_held_slot = nullptr;

void Client::AwaitSlot(std::function<void()> admitted) {
  if (impl_->gate.limit() == 0) {
    admitted();
    return;
  }
  impl_->gate.AcquireAsync(std::move(admitted));
}

Client::HeldSlot::HeldSlot(Client* client) : client_(client) {
  if (client_ && client_->impl_->gate.limit() != 0) Impl::t_held_slot = client_->impl_.get();
}

Client::HeldSlot::~HeldSlot() {
  if (client_ && client_->impl_->gate.limit() != 0) {
    Impl::t_held_slot = nullptr;
    client_->impl_->gate.Release();
  }
}

std::pair<std::unique_ptr<Client>, Error> Client::Create(const ClientOptions& opts) {
  Initialize();

  Secrets secrets;
  const std::string& text = opts.uri();
  std::optional<UserInfo> info = FindUserInfo(text);
  if (info && info->password != std::string_view::npos && info->password < info->at) {
    std::string_view raw = std::string_view(text).substr(info->password, info->at - info->password);
    secrets.Add(raw);
    secrets.Add(PercentDecode(raw));
  }
  if (opts.credential()) secrets.Add(opts.credential()->password);
  auto fail = [&secrets](std::string message) -> std::pair<std::unique_ptr<Client>, Error> {
    return {nullptr, Error(secrets.Mask(std::move(message)))};
  };

  // The connection string.
  if (text.find('\0') != std::string::npos)
    return fail("error parsing uri: the connection string contains a NUL character");
  std::string_view authority = Authority(text);
  if (std::count(authority.begin(), authority.end(), '@') > 1)
    return fail("error parsing uri: unescaped @ sign in user info");
  bson_error_t err{};
  UriPtr uri(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) {
    if (std::strcmp(err.message, kMongocDirectMultiHost) == 0)
      return fail("a direct connection cannot be made if multiple hosts are specified");
    return fail(std::string("error parsing uri: ") + err.message);
  }
  if (const char* pw = mongoc_uri_get_password(uri.get())) secrets.Add(pw);

  // The credential: the file's replaces the string's as a whole.
  std::optional<std::string> auth_error;
  if (opts.credential()) {
    const Credential& cred = *opts.credential();
    std::string source = cred.source.empty() ? DefaultSource(cred.mechanism) : cred.source;
    if (Error e = CheckCredential(cred.mechanism, source, cred.password)) return fail(e.message());
    std::string stripped = StripCredential(text);
    uri.reset(mongoc_uri_new_with_error(stripped.c_str(), &err));
    if (!uri) return fail(std::string("error parsing uri: ") + err.message);
    if (PasswordMechanism(cred.mechanism) && cred.username.empty()) {
      // libmongoc refuses to create a client with such a credential; no
      // server accepts it either, so the client is made without one and its
      // operations fail as the authentication would.
      auth_error = "auth error: unable to authenticate using mechanism \"" +
                   (cred.mechanism.empty() ? std::string("SCRAM-SHA-256") : cred.mechanism) +
                   "\": the user name is empty";
    } else if (!ApplyCredential(uri.get(), cred, source)) {
      return fail("the credential cannot be used: user name and password must be valid UTF-8");
    }
  } else if (mongoc_uri_get_username(uri.get()) || mongoc_uri_get_auth_mechanism(uri.get())) {
    const char* mech = mongoc_uri_get_auth_mechanism(uri.get());
    const char* pw = mongoc_uri_get_password(uri.get());
    // Only a source the string names can be wrong; libmongoc's default for
    // one it leaves out suits the mechanism.
    bson_iter_t it;
    std::string source = mech ? DefaultSource(mech) : "admin";
    if (mech && std::string_view(mech) == "MONGODB-AWS") source = "$external";
    if (bson_iter_init_find_case(&it, mongoc_uri_get_credentials(uri.get()), MONGOC_URI_AUTHSOURCE) &&
        BSON_ITER_HOLDS_UTF8(&it))
      source = bson_iter_utf8(&it, nullptr);
    if (Error e = CheckCredential(mech ? mech : "", source, pw ? pw : "")) return fail(e.message());
  }

  // Durations.
  struct Duration {
    const char* key;
    std::optional<int64_t> ns;
    bool heartbeat;
    int32_t fallback_ms;  // the client default, when neither options nor string set it
    const char* name;
  };
  const Duration durations[] = {
      {MONGOC_URI_CONNECTTIMEOUTMS, opts.connect_timeout(), false, kDefaultConnectMs, "connect timeout"},
      {MONGOC_URI_SOCKETTIMEOUTMS, opts.socket_timeout(), false, kNoLimitMs, "socket timeout"},
      {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, opts.server_selection_timeout(), false,
       kDefaultServerSelectionMs, "server selection timeout"},
      {MONGOC_URI_HEARTBEATFREQUENCYMS, opts.heartbeat_interval(), true, kDefaultHeartbeatMs,
       "heartbeat interval"},
  };
  for (const Duration& d : durations) {
    int32_t ms;
    if (d.ns) {
      if (*d.ns < 0 || (d.heartbeat && *d.ns == 0))
        return fail(std::string("the ") + d.name + " of " + std::to_string(*d.ns) +
                    " ns cannot be used: it must be " + (d.heartbeat ? "positive" : "0 (no limit) or more"));
      ms = d.heartbeat ? HeartbeatMs(*d.ns) : LimitMs(*d.ns);
    } else if (std::optional<int32_t> from_string = d.heartbeat ? IntOption(uri.get(), d.key)
                                                                 : StringLimitMs(uri.get(), d.key)) {
      ms = *from_string;
    } else {
      ms = d.fallback_ms;
    }
    if (!mongoc_uri_set_option_as_int32(uri.get(), d.key, ms))
      return fail(std::string("the ") + d.name + " of " + std::to_string(ms) + " ms cannot be used");
  }

  // Pool sizes: the gate and the upkeep enforce them; libmongoc's own pool
  // never blocks and never closes an idle client.
  uint64_t max_pool = kDefaultMaxPoolSize;
  if (opts.max_pool_size()) {
    max_pool = *opts.max_pool_size();
  } else if (std::optional<int32_t> v = IntOption(uri.get(), MONGOC_URI_MAXPOOLSIZE)) {
    max_pool = *v > 0 ? static_cast<uint64_t>(*v) : 0;
  }
  uint64_t min_pool = 0;
  if (opts.min_pool_size()) {
    min_pool = *opts.min_pool_size();
  } else if (std::optional<int32_t> v = IntOption(uri.get(), MONGOC_URI_MINPOOLSIZE)) {
    min_pool = *v > 0 ? static_cast<uint64_t>(*v) : 0;
  }
  if (!mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MAXPOOLSIZE, kNoLimitMs) ||
      !mongoc_uri_set_option_as_int32(uri.get(), MONGOC_URI_MINPOOLSIZE, 0))
    return fail("the pool sizes cannot be set");

  const int64_t upkeep_ns = opts.pool_upkeep_interval().value_or(kDefaultUpkeepInterval.count());
  if (upkeep_ns <= 0) return fail("the pool upkeep interval must be positive");
  auto impl = std::make_unique<Impl>(max_pool, min_pool, std::chrono::nanoseconds(upkeep_ns), secrets);
  impl->auth_error = auth_error;
  impl->pool = mongoc_client_pool_new_with_error(uri.get(), &err);
  if (!impl->pool) return fail(err.message);
  mongoc_client_pool_set_error_api(impl->pool, MONGOC_ERROR_API_VERSION_2);
  impl->callbacks = mongoc_apm_callbacks_new();
  mongoc_apm_set_server_opening_cb(impl->callbacks, &Impl::OnServerOpening);
  mongoc_apm_set_server_closed_cb(impl->callbacks, &Impl::OnServerClosed);
  mongoc_apm_set_server_changed_cb(impl->callbacks, &Impl::OnServerChanged);
  mongoc_apm_set_server_heartbeat_failed_cb(impl->callbacks, &Impl::OnHeartbeatFailed);
  mongoc_apm_set_server_heartbeat_succeeded_cb(impl->callbacks, &Impl::OnHeartbeatSucceeded);
  mongoc_apm_set_topology_changed_cb(impl->callbacks, &Impl::OnTopologyChanged);
  mongoc_client_pool_set_apm_callbacks(impl->pool, impl->callbacks, impl.get());
  // Taking a first client starts the monitoring of every host.
  { Impl::Borrow start(impl->pool); }
  if (min_pool > 0 && !auth_error) impl->upkeep = std::thread([p = impl.get()] { p->UpkeepLoop(); });

  return {std::unique_ptr<Client>(new Client(std::move(impl))), Error()};
}

Error Client::Ping() {
  Impl::Lease lease(*impl_);
  if (impl_->auth_error) return impl_->RefuseUnauthenticated(lease.get(), false);
  Document cmd;
  cmd.AppendInt32("ping", 1);
  bson_error_t err{};
  // The client's read preference (the string's, or primary) picks the server.
  bool ok = mongoc_client_command_simple(lease.get(), "admin", cmd.get(),
                                         mongoc_client_get_read_prefs(lease.get()), nullptr, &err);
  if (!ok) return impl_->OperationError(err);
  return Error();
}

Error Client::UpdateOne(std::string_view db, std::string_view collection, const Document& filter,
                        const Document& update, bool upsert) {
  Impl::Lease lease(*impl_);
  if (impl_->auth_error) return impl_->RefuseUnauthenticated(lease.get(), true);
  const std::string db_name(db), coll_name(collection);
  mongoc_collection_t* coll = mongoc_client_get_collection(lease.get(), db_name.c_str(), coll_name.c_str());
  Document opts;
  opts.AppendBool("upsert", upsert);
  bson_t reply;
  bson_error_t err{};
  bool ok = mongoc_collection_update_one(coll, filter.get(), update.get(), opts.get(), &reply, &err);
  mongoc_collection_destroy(coll);
  Error result;
  if (!ok) {
    result = impl_->OperationError(err, &reply);
  } else {
    // libmongoc reports write errors as failures itself; this keeps a reply
    // that carries one from ever counting as a success.
    if (HasErrors(&reply, "writeErrors") || HasErrors(&reply, "writeConcernErrors") ||
        HasErrors(&reply, "writeConcernError")) {
      result = Error(impl_->secrets.Mask("write failed: " + BsonJson(&reply)), ErrorKind::Write);
    }
  }
  bson_destroy(&reply);
  return result;
}

Client::Settings Client::EffectiveSettings() const {
  Settings s;
  s.max_pool_size = impl_->gate.limit();
  s.min_pool_size = impl_->min_pool_size;
  Impl::Borrow c(impl_->pool);
  const mongoc_uri_t* uri = mongoc_client_get_uri(c.get());
  s.libmongoc_max_pool_size = IntOption(uri, MONGOC_URI_MAXPOOLSIZE);
  s.libmongoc_min_pool_size = IntOption(uri, MONGOC_URI_MINPOOLSIZE);
  s.connect_timeout_ms = IntOption(uri, MONGOC_URI_CONNECTTIMEOUTMS);
  s.socket_timeout_ms = IntOption(uri, MONGOC_URI_SOCKETTIMEOUTMS);
  s.server_selection_timeout_ms = IntOption(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS);
  s.heartbeat_frequency_ms = IntOption(uri, MONGOC_URI_HEARTBEATFREQUENCYMS);
  if (const char* v = mongoc_uri_get_username(uri)) s.username = v;
  if (const char* v = mongoc_uri_get_password(uri)) s.password = v;
  if (const char* v = mongoc_uri_get_auth_mechanism(uri)) s.auth_mechanism = v;
  if (const char* v = mongoc_uri_get_auth_source(uri)) s.auth_source = v;
  bson_t props;
  if (mongoc_uri_get_mechanism_properties(uri, &props)) {
    s.mechanism_properties = BsonJson(&props);
  } else {
    s.mechanism_properties = "{ }";
  }
  s.read_preference = ReadModeName(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(uri)));
  return s;
}

std::string Client::EffectiveUri() const {
  Impl::Borrow c(impl_->pool);
  const mongoc_uri_t* uri = mongoc_client_get_uri(c.get());
  std::string out = "mongodb://";
  if (const char* user = mongoc_uri_get_username(uri)) {
    out += user;
    if (const char* pw = mongoc_uri_get_password(uri)) {
      out += ':';
      if (*pw) out += kMask;
    }
    out += '@';
  }
  bool first = true;
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
    if (!first) out += ',';
    out += h->host_and_port;
    first = false;
  }
  out += '/';
  if (const char* db = mongoc_uri_get_database(uri)) out += db;
  std::string query;
  auto add = [&query](std::string_view key, std::string_view value) {
    query += query.empty() ? '?' : '&';
    query += key;
    query += '=';
    query += value;
  };
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  if (mechanism) add("authMechanism", mechanism);
  if (mechanism || mongoc_uri_get_username(uri)) {
    if (const char* v = mongoc_uri_get_auth_source(uri)) add("authSource", v);
  }
  bson_iter_t it;
  if (bson_iter_init(&it, mongoc_uri_get_options(uri))) {
    while (bson_iter_next(&it)) {
      switch (bson_iter_type(&it)) {
        case BSON_TYPE_INT32: add(bson_iter_key(&it), std::to_string(bson_iter_int32(&it))); break;
        case BSON_TYPE_INT64: add(bson_iter_key(&it), std::to_string(bson_iter_int64(&it))); break;
        case BSON_TYPE_BOOL: add(bson_iter_key(&it), bson_iter_bool(&it) ? "true" : "false"); break;
        case BSON_TYPE_UTF8: add(bson_iter_key(&it), bson_iter_utf8(&it, nullptr)); break;
        default: break;
      }
    }
  }
  out += query;
  return impl_->secrets.Mask(out);
}

}  // namespace platform::mongo
