#include "platform/mongo/internal/classify.h"

namespace platform::mongo {
namespace {

bool Holds(const bson_t* reply, const char* key) {
  bson_iter_t it, child;
  if (!reply || !bson_iter_init_find(&it, reply, key)) return false;
  if (BSON_ITER_HOLDS_DOCUMENT(&it)) return true;
  return BSON_ITER_HOLDS_ARRAY(&it) && bson_iter_recurse(&it, &child) && bson_iter_next(&child);
}

}  // namespace

ErrorKind ClassifyError(const bson_error_t& err, const bson_t* reply) {
  if (Holds(reply, "writeErrors") || Holds(reply, "writeConcernErrors") ||
      Holds(reply, "writeConcernError"))
    return ErrorKind::kWrite;
  switch (err.domain) {
    case MONGOC_ERROR_SERVER_SELECTION: return ErrorKind::kServerSelection;
    case MONGOC_ERROR_STREAM:
    case MONGOC_ERROR_PROTOCOL: return ErrorKind::kNetwork;
    case MONGOC_ERROR_WRITE_CONCERN: return ErrorKind::kWrite;
    case MONGOC_ERROR_SERVER:  // a server's reply with ok: 0
    case MONGOC_ERROR_QUERY:   // the same with the older error API
    case MONGOC_ERROR_SASL:    // the authentication conversation
    case MONGOC_ERROR_SCRAM: return ErrorKind::kCommand;
    case MONGOC_ERROR_CLIENT:
      // The server refused the credential; every other client error is a
      // check made before sending (too big, not ready, ...).
      return err.code == MONGOC_ERROR_CLIENT_AUTHENTICATE ? ErrorKind::kCommand
                                                          : ErrorKind::kRefused;
    default:
      // Argument, BSON, namespace and other checks of the client's own.
      return ErrorKind::kRefused;
  }
}

}  // namespace platform::mongo
