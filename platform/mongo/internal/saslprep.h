// SASLprep (RFC 4013) of a password, as SCRAM-SHA-256 prepares it.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/saslprep.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

// `password` prepared with SASLprep, treating it as a query string (RFC
// 5802: unassigned code points are allowed), or the error that says why the
// text cannot be prepared; the error never contains the input or any part of
// it.
Result<std::string> SaslPrep(std::string_view password);

}  // namespace platform
