// The libbson value behind a Document, for the client adapter's .cpp files
// only: never included by a public header. The pointer is valid while the
// document lives and is not changed, and only with no nested document open.
#pragma once

#ifndef DBSTRESS_MONGO_INTERNAL
#error \
    "platform/mongo/internal/bson_raw.h is internal to platform/mongo; outside it use platform/mongo/client.h, options.h or document.h"
#endif

#include <bson/bson.h>

namespace platform::mongo {

class Document;  // platform/mongo/document.h, whose source defines RawBson

const bson_t* RawBson(const Document& doc);

}  // namespace platform::mongo
