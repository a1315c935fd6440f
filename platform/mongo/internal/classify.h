// What kind of failure a libmongoc error is (platform/mongo/error_kind.h),
// internal to the adapter's .cpp files: it includes libmongoc.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/classify.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <mongoc/mongoc.h>

#include "platform/mongo/error_kind.h"

namespace platform::mongo {

// The kind of an operation's failure from its libmongoc error and, for a
// write, its reply (null when there is none): a reply that carries write
// errors or a write-concern error makes it a write failure; otherwise the
// error's domain decides.
ErrorKind ClassifyError(const bson_error_t& err, const bson_t* reply = nullptr);

}  // namespace platform::mongo
