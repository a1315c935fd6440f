#include "platform/mongo/client.h"

#include <chrono>
#include <utility>

#include <mongoc/mongoc.h>

#include "platform/base/log.h"
#include "platform/mongo/initialize.h"
#include "platform/mongo/internal/bson_raw.h"
#include "platform/mongo/internal/client_impl.h"
#include "platform/mongo/internal/handles.h"
#include "platform/mongo/internal/monitor.h"
#include "platform/mongo/internal/setup.h"
#include "platform/mongo/internal/upkeep.h"

namespace platform::mongo {
namespace {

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

}  // namespace

Client::Client(std::unique_ptr<ClientImpl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::Create(const ClientOptions& opts) {
  Initialize();
  Result<ClientSetup> setup = PrepareClient(opts);
  if (!setup.Ok()) return setup.Error();
  const std::chrono::nanoseconds upkeep_interval = setup->upkeep_interval;
  handles::Uri uri = std::move(setup->uri);
  auto impl = std::make_unique<ClientImpl>(std::move(*setup));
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
    ClientImpl* p = impl.get();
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
  const ClientImpl::OperationClient client(*impl_);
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
  const ClientImpl::OperationClient client(*impl_);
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

}  // namespace platform::mongo
