/*
 * Wraps one libbson document handle that each Document owns: the constructor allocates it, a move
 * hands it over and leaves the source null, and the destructor frees it only while it is still
 * held. Every Append passes the key with its explicit length, so keys need no terminating NUL, and
 * returns *this so that calls chain.
 */
#include "platform/bson_doc.h"

#include <bson/bson.h>

#include <utility>

namespace platform::mongo {

Document::Document() : doc_(bson_new()) {}
Document::~Document() {
  if (doc_) bson_destroy(doc_);
}
Document::Document(Document&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
Document& Document::operator=(Document&& other) noexcept {
  // Without this guard a self-move would destroy the document and then keep the freed pointer.
  if (this != &other) {
    if (doc_) bson_destroy(doc_);
    doc_ = std::exchange(other.doc_, nullptr);
  }
  return *this;
}

Document& Document::AppendInt32(std::string_view key, int32_t v) {
  bson_append_int32(doc_, key.data(), static_cast<int>(key.size()), v);
  return *this;
}
Document& Document::AppendInt64(std::string_view key, int64_t v) {
  bson_append_int64(doc_, key.data(), static_cast<int>(key.size()), v);
  return *this;
}
Document& Document::AppendBool(std::string_view key, bool v) {
  bson_append_bool(doc_, key.data(), static_cast<int>(key.size()), v);
  return *this;
}
Document& Document::AppendUtf8(std::string_view key, std::string_view v) {
  bson_append_utf8(doc_, key.data(), static_cast<int>(key.size()), v.data(),
                   static_cast<int>(v.size()));
  return *this;
}
Document& Document::AppendBinary(std::string_view key, const uint8_t* data, size_t len) {
  // A null data pointer is swapped for this static byte, so the call always gets a real address
  // even for an empty value.
  static const uint8_t kEmpty = 0;
  bson_append_binary(doc_, key.data(), static_cast<int>(key.size()), BSON_SUBTYPE_BINARY,
                     data ? data : &kEmpty, static_cast<uint32_t>(len));
  return *this;
}
Document& Document::AppendDateTime(std::string_view key, int64_t ms) {
  bson_append_date_time(doc_, key.data(), static_cast<int>(key.size()), ms);
  return *this;
}
Document& Document::AppendDocument(std::string_view key, const Document& doc) {
  // libbson copies the child's bytes into this document, so doc may change or be destroyed
  // afterwards.
  bson_append_document(doc_, key.data(), static_cast<int>(key.size()), doc.doc_);
  return *this;
}

std::string Document::ToJson() const {
  size_t len = 0;
  // libbson returns an allocated string and its length, or null. The length is used so that
  // embedded NULs survive; a null result becomes an empty string; bson_free releases the buffer
  // after the copy.
  char* s = bson_as_relaxed_extended_json(doc_, &len);
  std::string out(s ? s : "", s ? len : 0);
  bson_free(s);
  return out;
}

}  // namespace platform::mongo
