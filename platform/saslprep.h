// SASLprep (RFC 4013) of a password, as SCRAM-SHA-256 prepares it.
#pragma once

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Prepares `password` with SASLprep, treating it as a query string (RFC 5802:
// unassigned code points are allowed). On success `*out` holds the prepared
// text. On failure the error says why the text cannot be prepared; it never
// contains the input or any part of it.
Error SaslPrep(std::string_view password, std::string* out);

}  // namespace platform
