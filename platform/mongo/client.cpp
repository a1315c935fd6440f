#include "platform/mongo/client.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include <mongoc/mongoc.h>

#include "platform/base/log.h"
#include "platform/mongo/internal/bson_raw.h"
#include "platform/mongo/internal/classify.h"
#include "platform/mongo/internal/handles.h"
#include "platform/mongo/internal/inspect.h"
#include "platform/mongo/internal/monitor.h"
#include "platform/mongo/internal/setup.h"
#include "platform/mongo/internal/upkeep.h"

namespace platform::mongo {
namespace {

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
  char* text = bson_as_relaxed_extended_json(doc, &len);
  return handles::BsonText(text, len).Str("{ }");
}

// A server's error as the log shows it: its name in parentheses, when the
// server gave one, then its message.
std::string ServerErrorText(std::string_view code_name, std::string_view message) {
  if (code_name.empty()) return std::string(message);
  return "(" + std::string(code_name) + ") " + std::string(message);
}

// The utf8 value of `key` in the document `doc` points at, or empty.
std::string Utf8Field(const bson_iter_t* doc, const char* key) {
  bson_iter_t child;
  if (bson_iter_recurse(doc, &child) && bson_iter_find(&child, key) && BSON_ITER_HOLDS_UTF8(&child))
    return bson_iter_utf8(&child, nullptr);
  return {};
}

// Every write error and write-concern error of an update's reply, in that
// order, each with its name and message, joined by "; "; empty when there
// is none.
std::string WriteReplyErrors(const bson_t* reply) {
  struct Kind {
    const char* key;
    const char* label;
  };
  static constexpr Kind kKinds[] = {{"writeErrors", "write error"},
                                    {"writeConcernErrors", "write concern error"},
                                    {"writeConcernError", "write concern error"}};
  std::string out;
  auto add = [&out](const char* label, const bson_iter_t* entry) {
    if (!BSON_ITER_HOLDS_DOCUMENT(entry)) return;
    if (!out.empty()) out += "; ";
    out += label;
    out += ": ";
    out += ServerErrorText(Utf8Field(entry, "codeName"), Utf8Field(entry, "errmsg"));
  };
  if (!reply) return out;
  for (const Kind& k : kKinds) {
    bson_iter_t it, entry;
    if (!bson_iter_init_find(&it, reply, k.key)) continue;
    if (BSON_ITER_HOLDS_DOCUMENT(&it)) {
      add(k.label, &it);
    } else if (BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &entry)) {
      while (bson_iter_next(&entry)) add(k.label, &entry);
    }
  }
  return out;
}

// libmongoc keeps its counters in a shared-memory object named
// "/mongoc-PID" (/dev/shm/mongoc-PID), which it creates as it initialises
// (Debian's build does that as the library is loaded, before main) and
// removes only when the process exits normally. A load test ends by a
// signal, and a failed start-up by _exit, so the name would stay behind, and
// a later process given the same PID would find it taken and warn on
// standard error. The mapping does not need its name, so the name goes as
// soon as it exists: however the process ends, it leaves nothing there.
void ReleaseCountersName() {
  char name[32];
  std::snprintf(name, sizeof name, "/mongoc-%u", static_cast<unsigned>(::getpid()));
  ::shm_unlink(name);  // ENOENT when counters are off or already released
}

// At load: the library's own initialisation has run before this program's.
[[maybe_unused]] const bool kCountersNameReleased = (ReleaseCountersName(), true);

}  // namespace

void Initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Standard error carries only the system's own lines.
    mongoc_log_set_handler([](mongoc_log_level_t, const char*, const char*, void*) {}, nullptr);
    mongoc_log_trace_disable();
    mongoc_init();
    ReleaseCountersName();  // a build that initialises only here
  });
}

// Members are destroyed in reverse order: the upkeep first (it uses the
// pool), then the pool (its monitor threads report to the monitor), then
// the monitor.
struct Client::Impl {
  explicit Impl(ClientSetup s)
      : gate(s.max_pool_size),
        min_pool_size(s.min_pool_size),
        secrets(std::move(s.secrets)),
        auth_error(std::move(s.auth_error)) {}

  // A client of the pool for one operation; counted for the upkeep, which
  // tops up beside the connections operations have in use.
  class OperationClient {
   public:
    explicit OperationClient(Impl& impl) : impl_(impl), client_(impl.pool.Pop()) {
      ++impl_.operations;
    }
    ~OperationClient() { --impl_.operations; }
    OperationClient(const OperationClient&) = delete;
    OperationClient& operator=(const OperationClient&) = delete;
    mongoc_client_t* Get() const { return client_.Get(); }

   private:
    Impl& impl_;
    handles::PooledClient client_;
  };

  // `began`: when the operation began. Its selection, which starts right
  // away, failed when its timeout ran out: the topology shown is the one of
  // that moment, not of the later one when the error is built.
  Error OperationError(const bson_error_t& err, std::chrono::steady_clock::time_point began,
                       const bson_t* reply = nullptr) const {
    if (err.domain == MONGOC_ERROR_SERVER_SELECTION &&
        err.code == MONGOC_ERROR_SERVER_SELECTION_FAILURE)
      return MakeError(
          secrets.Mask("server selection error: server selection timeout, current topology: { " +
                       monitor.TopologyTextAt(began + selection_timeout) + " }"),
          ErrorKind::kServerSelection);
    // A command the server refused: libmongoc's error keeps the message but
    // not the server's name for the error, which the reply carries.
    const CommandFailure& failed = LastCommandFailure();
    if (err.domain == MONGOC_ERROR_SERVER && failed.code == err.code && !failed.code_name.empty())
      return MakeError(secrets.Mask(ServerErrorText(failed.code_name, err.message)),
                       ClassifyError(err, reply));
    return MakeError(secrets.Mask(err.message), ClassifyError(err, reply));
  }

  // Operations of a client whose credential cannot authenticate fail as an
  // authentication would: once a server is there to refuse it.
  Error RefuseUnauthenticated(const OperationClient& client, bool for_writes) const {
    const auto began = std::chrono::steady_clock::now();
    bson_error_t err{};
    const handles::ServerDescription sd(mongoc_client_select_server(
        client.Get(), for_writes, for_writes ? nullptr : mongoc_client_get_read_prefs(client.Get()),
        &err));
    if (!sd) return OperationError(err, began);
    return MakeError(secrets.Mask(*auth_error), ErrorKind::kCommand);
  }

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

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(const ClientOptions& opts) {
  Initialize();
  Result<ClientSetup> setup = PrepareClient(opts);
  if (!setup.Ok()) return setup.Error();
  const std::chrono::nanoseconds upkeep_interval = setup->upkeep_interval;
  handles::Uri uri = std::move(setup->uri);
  auto impl = std::make_unique<Impl>(std::move(*setup));
  // libmongoc's default when the string sets none.
  impl->selection_timeout = std::chrono::milliseconds(
      IntOption(uri.get(), MONGOC_URI_SERVERSELECTIONTIMEOUTMS).value_or(30000));

  bson_error_t err{};
  impl->pool = handles::ClientPool(mongoc_client_pool_new_with_error(uri.get(), &err));
  if (!impl->pool) return Error(impl->secrets.Mask(err.message));
  mongoc_client_pool_set_error_api(impl->pool.Get(), MONGOC_ERROR_API_VERSION_2);
  if (!impl->monitor.Install(impl->pool))
    return Error("the client's monitoring cannot be installed");
  // Taking a first client starts the monitoring of every host.
  { handles::PooledClient start = impl->pool.Pop(); }

  // The upkeep keeps no more connections than the open-files limit allows;
  // a size beyond that is said once, here.
  const uint64_t open_files = OpenFilesLimit();
  const uint64_t budget = UpkeepFileBudget(open_files);
  if (impl->min_pool_size > budget)
    Log("[MongoClient] min_pool_size", impl->min_pool_size,
        "cannot be reached: the process may open", open_files,
        "files, and the pool upkeep keeps at most", budget,
        "connections open in all, fewer with several servers");
  if (impl->min_pool_size > 0 && !impl->auth_error) {
    Impl* p = impl.get();
    impl->upkeep = std::make_unique<PoolUpkeep>(
        impl->pool, impl->min_pool_size, budget, upkeep_interval,
        [p] { return p->operations.load(); }, opts.GetThreadStarter());
    if (Error e = impl->upkeep->Start()) {
      Log("[MongoClient] cannot start the pool upkeep:", e,
          "- connections are opened as operations need them");
      impl->upkeep.reset();
    }
  }
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

void Client::AwaitSlot(std::function<void(Slot)> granted) {
  if (impl_->gate.Limit() == 0) {
    granted(Slot());
    return;
  }
  impl_->gate.AcquireAsync([granted = std::move(granted)](FairGate::Permit permit) {
    granted(Slot(std::move(permit)));
  });
}

Client::Slot Client::Admit(Slot slot) {
  if (impl_->gate.Limit() == 0) return Slot();
  if (slot.permit_.Of(impl_->gate)) return slot;
  slot = Slot();  // another client's: back to its own gate
  return Slot(impl_->gate.Acquire());
}

Client::SlotUse Client::Slots() const {
  if (impl_->gate.Limit() == 0) return {};
  return SlotUse{impl_->gate.InUse(), impl_->gate.Waiting()};
}

Error Client::Ping() {
  const Slot slot = Admit(Slot());
  const Impl::OperationClient client(*impl_);
  if (impl_->auth_error) return impl_->RefuseUnauthenticated(client, false);
  ForgetCommandFailure();
  Document cmd;
  cmd.AppendInt32("ping", 1);
  bson_error_t err{};
  const auto began = std::chrono::steady_clock::now();
  // The client's read preference (the string's, or primary) picks the server.
  if (!mongoc_client_command_simple(client.Get(), "admin", RawBson(cmd),
                                    mongoc_client_get_read_prefs(client.Get()), nullptr, &err))
    return impl_->OperationError(err, began);
  return Error();
}

Error Client::UpdateOne(Slot slot, std::string_view db, std::string_view collection,
                        const Document& filter, const Document& update,
                        const UpdateOptions& options) {
  // libmongoc would send it; no server has a database without a name.
  if (db.empty()) {
    Error refused =
        MakeError("invalid database name: the database name is empty", ErrorKind::kRefused);
    if (options.on_ended) options.on_ended(refused);
    return refused;
  }
  const Slot held = Admit(std::move(slot));
  // The slot goes back as the call returns, after on_ended has seen the
  // result: whoever counts the writes holding one never counts more.
  Error result = UpdateOneHeld(db, collection, filter, update, options.upsert);
  if (options.on_ended) options.on_ended(result);
  return result;
}

Error Client::UpdateOneHeld(std::string_view db, std::string_view collection,
                            const Document& filter, const Document& update, bool upsert) {
  const Impl::OperationClient client(*impl_);
  if (impl_->auth_error) return impl_->RefuseUnauthenticated(client, true);
  ForgetCommandFailure();
  const std::string db_name(db), coll_name(collection);
  const handles::Collection coll(
      mongoc_client_get_collection(client.Get(), db_name.c_str(), coll_name.c_str()));
  Document opts;
  opts.AppendBool("upsert", upsert);
  handles::Bson reply;
  bson_error_t err{};
  const auto began = std::chrono::steady_clock::now();
  const bool ok = mongoc_collection_update_one(coll.get(), RawBson(filter), RawBson(update),
                                               RawBson(opts), reply.Init(), &err);
  // The reply lists every write error and write-concern error; libmongoc's
  // error names only the first. A reply that carries one is never a success.
  if (std::string listed = WriteReplyErrors(reply.Get()); !listed.empty())
    return MakeError(impl_->secrets.Mask(listed), ErrorKind::kWrite);
  if (!ok) return impl_->OperationError(err, began, reply.Get());
  return Error();
}

// ---- Inspection, for the adapter's tests (platform/mongo/internal/inspect.h) ----

ClientSettings ClientInspection::Settings(const Client& client) {
  const Client::Impl& impl = *client.impl_;
  ClientSettings s;
  s.max_pool_size = impl.gate.Limit();
  s.min_pool_size = impl.min_pool_size;
  const handles::PooledClient pooled = impl.pool.Pop();
  const mongoc_uri_t* uri = mongoc_client_get_uri(pooled.Get());
  s.libmongoc_max_pool_size = IntOption(uri, MONGOC_URI_MAXPOOLSIZE);
  s.libmongoc_min_pool_size = IntOption(uri, MONGOC_URI_MINPOOLSIZE);
  s.connect_timeout_ms = IntOption(uri, MONGOC_URI_CONNECTTIMEOUTMS);
  s.socket_timeout_ms = IntOption(uri, MONGOC_URI_SOCKETTIMEOUTMS);
  s.server_selection_timeout_ms = IntOption(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS);
  s.heartbeat_frequency_ms = IntOption(uri, MONGOC_URI_HEARTBEATFREQUENCYMS);
  if (const char* v = mongoc_uri_get_username(uri)) s.username = v;
  if (const char* v = mongoc_uri_get_password(uri)) s.password = HeldPassword(v);
  if (const char* v = mongoc_uri_get_auth_mechanism(uri)) s.auth_mechanism = v;
  if (const char* v = mongoc_uri_get_auth_source(uri)) s.auth_source = v;
  // A read-only view into the URI's credential: nothing to destroy.
  bson_t props;
  s.mechanism_properties =
      mongoc_uri_get_mechanism_properties(uri, &props) ? BsonJson(&props) : "{ }";
  s.read_preference = ReadModeName(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(uri)));
  return s;
}

std::string ClientInspection::Uri(const Client& client) {
  const Client::Impl& impl = *client.impl_;
  const handles::PooledClient pooled = impl.pool.Pop();
  const mongoc_uri_t* uri = mongoc_client_get_uri(pooled.Get());
  std::string out = "mongodb://";
  if (const char* user = mongoc_uri_get_username(uri)) {
    out += user;
    if (const char* pw = mongoc_uri_get_password(uri)) {
      out += ':';
      if (*pw) out += kPasswordMask;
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
  return impl.secrets.Mask(out);
}

}  // namespace platform::mongo
