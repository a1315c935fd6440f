// Internal to the MongoDB client adapter (included only by its .cpp files):
// one RAII owner for every kind of libmongoc and libbson handle it makes.
// A raw pointer is taken from an owner with get() inside one statement and
// never kept. Each owner may be used by one thread at a time, except
// ClientPool, which libmongoc makes safe from any thread.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/handles.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <mongoc/mongoc.h>

namespace platform::mongo::handles {

template <auto Destroy>
struct Destroyer {
  template <class T>
  void operator()(T* p) const noexcept {
    Destroy(p);
  }
};

template <class T, auto Destroy>
using Owned = std::unique_ptr<T, Destroyer<Destroy>>;

using Uri = Owned<mongoc_uri_t, mongoc_uri_destroy>;
using ReadPrefs = Owned<mongoc_read_prefs_t, mongoc_read_prefs_destroy>;
using Collection = Owned<mongoc_collection_t, mongoc_collection_destroy>;
using ApmCallbacks = Owned<mongoc_apm_callbacks_t, mongoc_apm_callbacks_destroy>;
using ServerDescription = Owned<mongoc_server_description_t, mongoc_server_description_destroy>;

// A bson_t that a libmongoc call initialises in place whatever its outcome
// (a reply): destroyed once it has been handed out for initialising.
class Bson {
 public:
  Bson() = default;
  ~Bson() {
    if (initialised_) bson_destroy(&value_);
  }
  Bson(const Bson&) = delete;
  Bson& operator=(const Bson&) = delete;

  // For the one call that initialises it.
  bson_t* Init() {
    if (initialised_) bson_destroy(&value_);
    initialised_ = true;
    return &value_;
  }
  const bson_t* Get() const { return initialised_ ? &value_ : nullptr; }

 private:
  bson_t value_{};
  bool initialised_ = false;
};

// Text that libbson allocated (bson_as_relaxed_extended_json ...).
struct BsonText {
  explicit BsonText(char* text, size_t len = 0) : text_(text), len_(len) {}
  ~BsonText() { bson_free(text_); }
  BsonText(const BsonText&) = delete;
  BsonText& operator=(const BsonText&) = delete;
  std::string Str(std::string_view if_null = "") const {
    return text_ ? std::string(text_, len_ ? len_ : std::char_traits<char>::length(text_))
                 : std::string(if_null);
  }

 private:
  char* text_;
  size_t len_;
};

// An array of server descriptions (mongoc_client_get_server_descriptions).
class ServerDescriptions {
 public:
  // What `client`'s topology knows of every server right now.
  static ServerDescriptions Of(mongoc_client_t* client) {
    size_t n = 0;
    mongoc_server_description_t** sds = mongoc_client_get_server_descriptions(client, &n);
    return ServerDescriptions(sds, n);
  }
  ServerDescriptions(ServerDescriptions&& other) noexcept
      : sds_(std::exchange(other.sds_, nullptr)), n_(std::exchange(other.n_, 0)) {}
  ~ServerDescriptions() {
    if (sds_) mongoc_server_descriptions_destroy_all(sds_, n_);
  }
  ServerDescriptions(const ServerDescriptions&) = delete;
  ServerDescriptions& operator=(const ServerDescriptions&) = delete;
  size_t Size() const { return n_; }
  const mongoc_server_description_t* operator[](size_t i) const { return sds_[i]; }

 private:
  ServerDescriptions(mongoc_server_description_t** sds, size_t n) : sds_(sds), n_(n) {}
  mongoc_server_description_t** sds_;
  size_t n_;
};

class ClientPool;

// A client taken from the pool; pushed back when it ends. Move-only.
class PooledClient {
 public:
  PooledClient() = default;
  PooledClient(PooledClient&& other) noexcept
      : pool_(std::exchange(other.pool_, nullptr)),
        client_(std::exchange(other.client_, nullptr)) {}
  PooledClient& operator=(PooledClient&& other) noexcept {
    if (this != &other) {
      Reset();
      pool_ = std::exchange(other.pool_, nullptr);
      client_ = std::exchange(other.client_, nullptr);
    }
    return *this;
  }
  ~PooledClient() { Reset(); }
  mongoc_client_t* Get() const { return client_; }

 private:
  friend class ClientPool;
  PooledClient(mongoc_client_pool_t* pool, mongoc_client_t* client)
      : pool_(pool), client_(client) {}
  void Reset() noexcept {
    if (client_) mongoc_client_pool_push(pool_, client_);
    pool_ = nullptr;
    client_ = nullptr;
  }
  mongoc_client_pool_t* pool_ = nullptr;  // the owning ClientPool's; it outlives its clients
  mongoc_client_t* client_ = nullptr;
};

// libmongoc's client pool. Its clients must all be back before it ends.
class ClientPool {
 public:
  ClientPool() = default;
  explicit ClientPool(mongoc_client_pool_t* pool) : pool_(pool) {}
  explicit operator bool() const { return pool_ != nullptr; }
  mongoc_client_pool_t* Get() const { return pool_.get(); }
  // Blocks only when libmongoc's own limit is reached, which the adapter
  // sets out of reach.
  PooledClient Pop() const {
    return PooledClient(pool_.get(), mongoc_client_pool_pop(pool_.get()));
  }

 private:
  Owned<mongoc_client_pool_t, mongoc_client_pool_destroy> pool_;
};

}  // namespace platform::mongo::handles
