// The libbson value behind a Document, for the client adapter's .cpp files
// only: never included by a public header. The pointer is valid while the
// document lives and is not changed, and only with no nested document open.
#pragma once

#include <bson/bson.h>

#include "platform/bson_doc.h"

namespace platform::mongo {

const bson_t* RawBson(const Document& doc);

}  // namespace platform::mongo
