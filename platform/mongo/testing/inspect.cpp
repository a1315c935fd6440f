/*
 * Reads a client's configuration back for tests: the pool limits the adapter enforces come from
 * the client's implementation, everything else from the URI of a client taken from the adapter's
 * pool. Uri rebuilds a connection string from that parsed URI (user, password shown as the mask,
 * hosts, database, auth options and each option of a plain type), so it shows what libmongoc holds
 * rather than the text given, and masks every configured password in the result.
 */
#include "platform/mongo/testing/inspect.h"

#include <mongoc/mongoc.h>

#include "platform/mongo/internal/client_impl.h"
#include "platform/mongo/internal/handles.h"
#include "platform/mongo/internal/setup.h"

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
  // Any mode outside the five named ones.
  return "unknown";
}

std::string BsonJson(const bson_t* doc) {
  // A null document reads the same as one with no properties.
  if (!doc) return "{ }";
  size_t len = 0;
  char* text = bson_as_relaxed_extended_json(doc, &len);
  return handles::BsonText(text, len).Str("{ }");
}

}  // namespace

ClientSettings ClientInspection::Settings(const Client& client) {
  const ClientImpl& impl = *client.impl_;
  ClientSettings s;
  s.max_pool_size = impl.gate.Limit();
  s.min_pool_size = impl.min_pool_size;
  // The URI read below belongs to this pooled client, which stays held until the function returns.
  const handles::PooledClient pooled = impl.pool.Pop();
  const mongoc_uri_t* uri = mongoc_client_get_uri(pooled.Get());
  s.libmongoc_max_pool_size = IntOption(uri, MONGOC_URI_MAXPOOLSIZE);
  s.libmongoc_min_pool_size = IntOption(uri, MONGOC_URI_MINPOOLSIZE);
  s.connect_timeout_ms = IntOption(uri, MONGOC_URI_CONNECTTIMEOUTMS);
  s.socket_timeout_ms = IntOption(uri, MONGOC_URI_SOCKETTIMEOUTMS);
  s.server_selection_timeout_ms = IntOption(uri, MONGOC_URI_SERVERSELECTIONTIMEOUTMS);
  s.heartbeat_frequency_ms = IntOption(uri, MONGOC_URI_HEARTBEATFREQUENCYMS);
  // Each getter gives null when the value is unset, which leaves the field empty.
  if (const char* v = mongoc_uri_get_username(uri)) s.username = v;
  // Wrapped so that a failed test prints the mask, not the password.
  if (const char* v = mongoc_uri_get_password(uri)) s.password = HeldPassword(v);
  if (const char* v = mongoc_uri_get_auth_mechanism(uri)) s.auth_mechanism = v;
  if (const char* v = mongoc_uri_get_auth_source(uri)) s.auth_source = v;
  // A read-only view into the URI's credential: nothing to destroy.
  bson_t props;
  s.mechanism_properties =
      mongoc_uri_get_mechanism_properties(uri, &props) ? BsonJson(&props) : "{ }";
  // The mode of the read preference the URI holds.
  s.read_preference = ReadModeName(mongoc_read_prefs_get_mode(mongoc_uri_get_read_prefs_t(uri)));
  return s;
}

std::string ClientInspection::Uri(const Client& client) {
  const ClientImpl& impl = *client.impl_;
  const handles::PooledClient pooled = impl.pool.Pop();
  const mongoc_uri_t* uri = mongoc_client_get_uri(pooled.Get());
  std::string out = "mongodb://";
  if (const char* user = mongoc_uri_get_username(uri)) {
    out += user;
    if (const char* pw = mongoc_uri_get_password(uri)) {
      out += ':';
      // An empty password shows as "u:@" with nothing after ':', a non-empty one as the mask.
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
  // The '/' is written even without a database.
  out += '/';
  if (const char* db = mongoc_uri_get_database(uri)) out += db;
  std::string query;
  // '?' goes before the first option, '&' before each later one.
  auto add = [&query](std::string_view key, std::string_view value) {
    query += query.empty() ? '?' : '&';
    query += key;
    query += '=';
    query += value;
  };
  const char* mechanism = mongoc_uri_get_auth_mechanism(uri);
  if (mechanism) add("authMechanism", mechanism);
  // The source is shown only when a mechanism or a user name makes a credential.
  if (mechanism || mongoc_uri_get_username(uri)) {
    if (const char* v = mongoc_uri_get_auth_source(uri)) add("authSource", v);
  }
  bson_iter_t it;
  if (bson_iter_init(&it, mongoc_uri_get_options(uri))) {
    while (bson_iter_next(&it)) {
      // Options of other BSON types, such as documents, are left out.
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
  // Catches a password quoted elsewhere, such as in a user name or an option value.
  return impl.secrets.Mask(out);
}

}  // namespace platform::mongo
