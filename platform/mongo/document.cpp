/*
 * Builds a BSON document with libbson, keeping the root bson_t and a fixed stack of embedded
 * documents in a heap-held Rep so that Document can move without moving them. Every append writes
 * into Rep::Top, the innermost open embedded document. BeginDocument and EndDocument push and pop
 * that stack and must be paired. Every read (Bytes, ToJson, and the adapter through RawBson) goes
 * through RawBson, which asserts that no embedded document is open.
 */
#include "platform/mongo/document.h"

#include <cassert>
#include <utility>

#include "platform/mongo/internal/bson_raw.h"

namespace platform::mongo {

struct Document::Rep {
  explicit Rep(bson_t* r) : root(r) {}
  // root comes from bson_new or bson_sized_new and is owned here alone, so copying is deleted.
  ~Rep() { bson_destroy(root); }
  Rep(const Rep&) = delete;
  Rep& operator=(const Rep&) = delete;

  // Where appends go: the innermost open embedded document, else the root.
  bson_t* Top() { return depth == 0 ? root : &open[depth - 1]; }

  // libbson aligns a bson_t to 128 bytes: the array first leaves no gap.
  bson_t open[kMaxOpen];  // the embedded documents being built, outermost first
  bson_t* root;
  int depth = 0;
};

const Document::Rep& RepOf(const Document& doc) { return *doc.rep_; }

// A parent is incomplete while a child is open inside it, so reading is allowed only at depth 0.
const bson_t* RawBson(const Document& doc) {
  assert(RepOf(doc).depth == 0);
  return RepOf(doc).root;
}

Document::Document() : rep_(std::make_unique<Rep>(bson_new())) {}
Document::Document(size_t reserve) : rep_(std::make_unique<Rep>(bson_sized_new(reserve))) {}
Document::~Document() = default;
Document::Document(Document&& other) noexcept = default;
Document& Document::operator=(Document&& other) noexcept = default;

namespace {
// libbson takes key lengths as int.
int KeyLen(std::string_view key) { return static_cast<int>(key.size()); }
}  // namespace

Document& Document::AppendInt32(std::string_view key, int32_t v) {
  bson_append_int32(rep_->Top(), key.data(), KeyLen(key), v);
  return *this;
}
Document& Document::AppendInt64(std::string_view key, int64_t v) {
  bson_append_int64(rep_->Top(), key.data(), KeyLen(key), v);
  return *this;
}
Document& Document::AppendBool(std::string_view key, bool v) {
  bson_append_bool(rep_->Top(), key.data(), KeyLen(key), v);
  return *this;
}
Document& Document::AppendUtf8(std::string_view key, std::string_view v) {
  bson_append_utf8(rep_->Top(), key.data(), KeyLen(key), v.data(), static_cast<int>(v.size()));
  return *this;
}
Document& Document::AppendBinary(std::string_view key, const uint8_t* data, size_t len) {
  // A null data pointer is replaced by this byte, so libbson never gets null.
  static const uint8_t kEmpty = 0;
  bson_append_binary(rep_->Top(), key.data(), KeyLen(key), BSON_SUBTYPE_BINARY,
                     data ? data : &kEmpty, static_cast<uint32_t>(len));
  return *this;
}
Document& Document::AppendDateTime(std::string_view key, int64_t ms) {
  bson_append_date_time(rep_->Top(), key.data(), KeyLen(key), ms);
  return *this;
}
Document& Document::AppendDocument(std::string_view key, const Document& doc) {
  bson_append_document(rep_->Top(), key.data(), KeyLen(key), RawBson(doc));
  return *this;
}

// The child is built in open[depth] under the current Top. Raising depth makes later appends go
// into the child: from depth 0, the child is open[0] and depth becomes 1.
Document& Document::BeginDocument(std::string_view key) {
  assert(rep_->depth < kMaxOpen);
  bson_t* parent = rep_->Top();
  bson_append_document_begin(parent, key.data(), KeyLen(key), &rep_->open[rep_->depth]);
  ++rep_->depth;
  return *this;
}

Document& Document::EndDocument() {
  assert(rep_->depth > 0);
  // depth is lowered first, so Top is the parent and open[depth] is the child to close. From depth
  // 2, Top is open[0] and open[1] is closed.
  --rep_->depth;
  bson_append_document_end(rep_->Top(), &rep_->open[rep_->depth]);
  return *this;
}

std::span<const uint8_t> Document::Bytes() const {
  const bson_t* b = RawBson(*this);
  // The span points into the document's buffer, and a later append may reallocate that buffer.
  return {bson_get_data(b), b->len};
}

std::string Document::ToJson() const {
  size_t len = 0;
  char* s = bson_as_relaxed_extended_json(RawBson(*this), &len);
  // A null result from libbson gives an empty string.
  std::string out(s ? s : "", s ? len : 0);
  bson_free(s);
  return out;
}

}  // namespace platform::mongo
