/*
 * Turns libmongoc failures into the adapter's Errors, masking secrets in every text and taking the
 * kind from ClassifyError. A server-selection timeout reports the topology at the moment the
 * timeout ran out. A server error gets the code name from the last command failure.
 * RefuseUnauthenticated first waits for a server, so a bad credential fails only once a server
 * could refuse it.
 */
#include "platform/mongo/internal/client_impl.h"

#include "platform/mongo/internal/classify.h"

namespace platform::mongo {

// ("Unauthorized", "not allowed") gives "(Unauthorized) not allowed"; an empty code name gives the
// message alone.
std::string ServerErrorText(std::string_view code_name, std::string_view message) {
  if (code_name.empty()) return std::string(message);
  return "(" + std::string(code_name) + ") " + std::string(message);
}

Error ClientImpl::OperationError(const bson_error_t& err,
                                 std::chrono::steady_clock::time_point began,
                                 const bson_t* reply) const {
  if (err.domain == MONGOC_ERROR_SERVER_SELECTION &&
      err.code == MONGOC_ERROR_SERVER_SELECTION_FAILURE)
    return MakeError(
        secrets.Mask("server selection error: server selection timeout, current topology: { " +
                     monitor.TopologyTextAt(began + selection_timeout) + " }"),
        ErrorKind::kServerSelection);
  // A command the server refused: libmongoc's error keeps the message but
  // not the server's name for the error, which the reply carries.
  const CommandFailure& failed = LastCommandFailure();
  // The code name is used only when the recorded failure has the same code as this error.
  if (err.domain == MONGOC_ERROR_SERVER && failed.code == err.code && !failed.code_name.empty())
    return MakeError(secrets.Mask(ServerErrorText(failed.code_name, err.message)),
                     ClassifyError(err, reply));
  return MakeError(secrets.Mask(err.message), ClassifyError(err, reply));
}

Error ClientImpl::RefuseUnauthenticated(const OperationClient& client, bool for_writes) const {
  const auto began = std::chrono::steady_clock::now();
  bson_error_t err{};
  // A write passes no read preference; a read passes the client's own.
  const handles::ServerDescription sd(mongoc_client_select_server(
      client.Get(), for_writes, for_writes ? nullptr : mongoc_client_get_read_prefs(client.Get()),
      &err));
  // With no server found, this fails as any operation's selection would.
  if (!sd) return OperationError(err, began);
  // auth_error is dereferenced here, so it must hold a value.
  return MakeError(secrets.Mask(*auth_error), ErrorKind::kCommand);
}

}  // namespace platform::mongo
