// Internal to platform: the libbson value of a Document, for the adapter's
// .cpp files that hand documents to libmongoc. Never included by a public
// header. The pointer is the document's own, valid while the document lives
// and is not changed.
#pragma once

#include <bson/bson.h>

#include "platform/bson_doc.h"

namespace platform::mongo {

inline const bson_t* RawBson(const Document& doc) { return doc.get(); }

}  // namespace platform::mongo
