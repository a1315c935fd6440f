// What kind of failure an operation of the MongoDB client adapter met. Its
// errors carry the kind as their kind code (platform::Error::Kind), which
// every layer above passes on unchanged with the error; KindOf reads it back.
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "platform/base/error.h"

namespace platform::mongo {

enum class ErrorKind : uint8_t {
  kUnspecified = 0,  // not an error of the adapter's, or no error at all
  kServerSelection,  // no suitable server within the selection timeout
  kNetwork,          // connecting, reading or writing a connection
  kCommand,          // the server refused the command
  kWrite,            // a write error or a write-concern error in the reply
  kRefused,          // refused by the client before anything was sent
};

// An error of the adapter's, of `kind`.
inline Error MakeError(std::string message, ErrorKind kind) {
  return Error(std::move(message), static_cast<uint8_t>(kind));
}

// The kind `err` carries: kUnspecified for no error, or for one that no
// adapter call made.
inline ErrorKind KindOf(const Error& err) {
  const uint8_t code = err.Kind();
  return code <= static_cast<uint8_t>(ErrorKind::kRefused) ? static_cast<ErrorKind>(code)
                                                           : ErrorKind::kUnspecified;
}

}  // namespace platform::mongo
