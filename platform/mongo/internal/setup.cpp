#include "platform/mongo/internal/setup.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/mongo/initialize.h"
#include "platform/mongo/internal/credential.h"

namespace platform::mongo {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr int32_t kNoLimitMs = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinHeartbeatMs = 500;  // libmongoc refuses anything shorter
// libmongoc holds one connect timeout for the operations' connections and
// the monitoring ones: 10 s finds a server that accepts connections but
// never answers within one check.
constexpr int32_t kDefaultConnectMs = 10000;
constexpr int32_t kDefaultServerSelectionMs = 30000;
constexpr int32_t kDefaultHeartbeatMs = 10000;
constexpr uint64_t kDefaultMaxPoolSize = 100;
constexpr nanoseconds kDefaultUpkeepInterval = std::chrono::seconds(60);

// The most hosts a connection string may list. A replica set has at most 50
// members, and a sharded cluster's seed list names a few of its routers, so
// a hundred is far past any real deployment; a longer list would make
// libmongoc de-duplicate it in quadratic time and start a monitor (a thread
// and its buffers) for each host.
constexpr size_t kMaxHosts = 100;

// libmongoc's text for directConnection=true with several hosts (1.23).
constexpr const char* kMongocDirectMultiHost =
    "Multiple seeds not allowed with directConnection option";

int32_t CappedMs(milliseconds ms) {
  return static_cast<int32_t>(std::min<int64_t>(ms.count(), kNoLimitMs));
}

// A limit as libmongoc's milliseconds; "no limit" is its largest value.
int32_t LimitMs(Limit limit) { return limit.Bounded() ? CappedMs(limit.Duration()) : kNoLimitMs; }

int32_t HeartbeatMs(nanoseconds interval) {
  return std::max(kMinHeartbeatMs, CappedMs(std::chrono::ceil<milliseconds>(interval)));
}

// A limit the string sets, in this layer's meaning: 0 is no limit.
std::optional<int32_t> StringLimitMs(const mongoc_uri_t* uri, const char* key) {
  std::optional<int32_t> v = IntOption(uri, key);
  if (v && *v == 0) return kNoLimitMs;
  return v;
}

bool ApplyCredential(mongoc_uri_t* uri, const Credential& cred, const Mechanism& mech,
                     const std::string& source) {
  bool ok = true;
  // A password mechanism always sends a password, an empty one included.
  // The others take what is not given from elsewhere (the certificate, the
  // environment).
  const bool send_password = mech.password == PasswordUse::kAlways ||
                             (mech.password == PasswordUse::kIfGiven && !cred.password.empty());
  if (!cred.username.empty()) ok = ok && mongoc_uri_set_username(uri, cred.username.c_str());
  if (send_password) ok = ok && mongoc_uri_set_password(uri, cred.password.c_str());
  if (!cred.mechanism.empty())
    ok = ok && mongoc_uri_set_auth_mechanism(uri, cred.mechanism.c_str());
  ok = ok && mongoc_uri_set_auth_source(uri, source.c_str());
  return ok;
}

// The credential of the options, set on a URI parsed from `text` without its
// own. Fills in `setup.auth_error` for one that can never authenticate.
Error ReplaceCredential(const Credential& cred, const std::string& text, ClientSetup& setup) {
  const std::string source = SourceOf(cred);
  if (Error e = CheckCredential(cred.mechanism, source, cred.password)) return e;
  const Mechanism& mech = *FindMechanism(cred.mechanism);  // known once checked
  bson_error_t err{};
  setup.uri.reset(mongoc_uri_new_with_error(StripCredential(text).c_str(), &err));
  if (!setup.uri) return Error(std::string("error parsing uri: ") + err.message);
  if (mech.password == PasswordUse::kAlways && cred.username.empty()) {
    // libmongoc refuses to create a client with such a credential; no server
    // accepts it either, so the client is made without one and its
    // operations fail as the authentication would.
    setup.auth_error = "auth error: unable to authenticate using mechanism \"" +
                       (cred.mechanism.empty() ? std::string("SCRAM-SHA-256") : cred.mechanism) +
                       "\": the user name is empty";
    return Error();
  }
  if (!ApplyCredential(setup.uri.get(), cred, mech, source))
    return Error("the credential cannot be used: user name and password must be valid UTF-8");
  return Error();
}

// The string's own credential, checked by the same rules.
Error CheckStringCredential(const mongoc_uri_t* uri) {
  const char* mech = mongoc_uri_get_auth_mechanism(uri);
  if (!mongoc_uri_get_username(uri) && !mech) return Error();
  const char* pw = mongoc_uri_get_password(uri);
  // Only a source the string names can be wrong; libmongoc's default for one
  // it leaves out suits the mechanism.
  std::optional<std::string_view> source;
  bson_iter_t it;
  if (bson_iter_init_find_case(&it, mongoc_uri_get_credentials(uri), MONGOC_URI_AUTHSOURCE) &&
      BSON_ITER_HOLDS_UTF8(&it))
    source = bson_iter_utf8(&it, nullptr);
  return CheckCredential(mech ? mech : "", source, pw ? pw : "");
}

// Every limit and interval, as libmongoc's milliseconds.
Error ApplyDurations(const ClientOptions& opts, mongoc_uri_t* uri) {
  struct LimitOption {
    const char* key;
    const char* name;
    std::optional<Limit> set;
    int32_t fallback_ms;  // the client default, when neither options nor string set it
  };
  const LimitOption limits[] = {
      {MONGOC_URI_CONNECTTIMEOUTMS, "connect timeout", opts.ConnectTimeout(), kDefaultConnectMs},
      {MONGOC_URI_SOCKETTIMEOUTMS, "socket timeout", opts.SocketTimeout(), kNoLimitMs},
      {MONGOC_URI_SERVERSELECTIONTIMEOUTMS, "server selection timeout",
       opts.ServerSelectionTimeout(), kDefaultServerSelectionMs},
  };
  for (const LimitOption& o : limits) {
    int32_t ms;
    if (o.set) {
      if (o.set->Bounded() && o.set->Duration() <= milliseconds::zero())
        return Error(std::string("the ") + o.name + " of " +
                     std::to_string(o.set->Duration().count()) +
                     " ms cannot be used: it must be positive, or no limit");
      ms = LimitMs(*o.set);
    } else {
      ms = StringLimitMs(uri, o.key).value_or(o.fallback_ms);
    }
    if (!mongoc_uri_set_option_as_int32(uri, o.key, ms))
      return Error(std::string("the ") + o.name + " of " + std::to_string(ms) +
                   " ms cannot be used");
  }

  int32_t heartbeat_ms;
  if (std::optional<nanoseconds> set = opts.HeartbeatInterval()) {
    if (*set <= nanoseconds::zero())
      return Error("the heartbeat interval of " + std::to_string(set->count()) +
                   " ns cannot be used: it must be positive");
    heartbeat_ms = HeartbeatMs(*set);
  } else {
    heartbeat_ms = IntOption(uri, MONGOC_URI_HEARTBEATFREQUENCYMS).value_or(kDefaultHeartbeatMs);
  }
  if (!mongoc_uri_set_option_as_int32(uri, MONGOC_URI_HEARTBEATFREQUENCYMS, heartbeat_ms))
    return Error("the heartbeat interval of " + std::to_string(heartbeat_ms) +
                 " ms cannot be used");
  return Error();
}

// A pool size of the options, else the string's (its 0 or less: none).
uint64_t PoolSize(std::optional<uint64_t> set, const mongoc_uri_t* uri, const char* key,
                  uint64_t fallback) {
  if (set) return *set;
  if (std::optional<int32_t> v = IntOption(uri, key)) return *v > 0 ? static_cast<uint64_t>(*v) : 0;
  return fallback;
}

// The connection string parsed into `uri`, or why it cannot be (not yet
// masked).
Error ParseConnectionString(const std::string& text, handles::Uri& uri) {
  if (text.find('\0') != std::string::npos)
    return Error("error parsing uri: the connection string contains a NUL character");
  const UriParts parts = SplitUri(text);
  if (parts.user_info && parts.user_info->find('@') != std::string_view::npos)
    return Error("error parsing uri: unescaped @ sign in user info");
  if (const size_t hosts = CountHosts(parts.hosts); hosts > kMaxHosts)
    return Error("error parsing uri: the connection string lists " + std::to_string(hosts) +
                 " hosts; at most " + std::to_string(kMaxHosts) +
                 " are taken (a replica set has at most 50 members)");
  bson_error_t err{};
  uri.reset(mongoc_uri_new_with_error(text.c_str(), &err));
  if (!uri) {
    if (std::strcmp(err.message, kMongocDirectMultiHost) == 0)
      return Error("a direct connection cannot be made if multiple hosts are specified");
    return Error(std::string("error parsing uri: ") + err.message);
  }
  return Error();
}

// The configured passwords of `opts`: the string's, as written and
// decoded, and the credential's.
Secrets SecretsOf(const ClientOptions& opts) {
  Secrets secrets;
  secrets.AddFromUri(opts.Uri());
  if (opts.Auth()) secrets.Add(opts.Auth()->password);
  return secrets;
}

Error Prepare(const ClientOptions& opts, ClientSetup& setup) {
  const std::string& text = opts.Uri();
  if (Error e = ParseConnectionString(text, setup.uri)) return e;
  if (const char* pw = mongoc_uri_get_password(setup.uri.get())) setup.secrets.Add(pw);

  // The credential: the options' replaces the string's as a whole.
  if (opts.Auth()) {
    if (Error e = ReplaceCredential(*opts.Auth(), text, setup)) return e;
  } else if (Error e = CheckStringCredential(setup.uri.get())) {
    return e;
  }

  if (Error e = ApplyDurations(opts, setup.uri.get())) return e;

  // Pool sizes: the gate and the upkeep enforce them; libmongoc's own pool
  // never blocks and never closes an idle client.
  setup.max_pool_size =
      PoolSize(opts.MaxPoolSize(), setup.uri.get(), MONGOC_URI_MAXPOOLSIZE, kDefaultMaxPoolSize);
  setup.min_pool_size = PoolSize(opts.MinPoolSize(), setup.uri.get(), MONGOC_URI_MINPOOLSIZE, 0);
  if (!mongoc_uri_set_option_as_int32(setup.uri.get(), MONGOC_URI_MAXPOOLSIZE, kNoLimitMs) ||
      !mongoc_uri_set_option_as_int32(setup.uri.get(), MONGOC_URI_MINPOOLSIZE, 0))
    return Error("the pool sizes cannot be set");

  setup.upkeep_interval = opts.PoolUpkeepInterval().value_or(kDefaultUpkeepInterval);
  if (setup.upkeep_interval <= nanoseconds::zero())
    return Error("the pool upkeep interval must be positive");
  return Error();
}

}  // namespace

std::optional<int32_t> IntOption(const mongoc_uri_t* uri, const char* key) {
  bson_iter_t it;
  const bson_t* options = mongoc_uri_get_options(uri);
  if (options && bson_iter_init_find_case(&it, options, key) && BSON_ITER_HOLDS_INT32(&it))
    return bson_iter_int32(&it);
  return std::nullopt;
}

Result<ClientSetup> PrepareClient(const ClientOptions& opts) {
  ClientSetup setup;
  setup.secrets = SecretsOf(opts);
  if (Error err = Prepare(opts, setup)) return Error(setup.secrets.Mask(err.Message()));
  return setup;
}

// Declared with the options, which hold no libmongoc: the parse is the
// client set-up's.
Error ClientOptions::UriError() const {
  Initialize();
  handles::Uri uri;
  if (Error e = ParseConnectionString(uri_, uri)) return Error(SecretsOf(*this).Mask(e.Message()));
  return Error();
}

}  // namespace platform::mongo
