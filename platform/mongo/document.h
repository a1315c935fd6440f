// A BSON document under RAII: the small builder the database layer uses to
// make filters and update documents without touching libbson directly.
//
// A document owns its buffer. Built with a size hint, the buffer is taken at
// that size once and never grows while the document stays within it. A
// nested document is built in place: BeginDocument opens it under a key,
// every append then goes into it until the matching EndDocument. The
// document is read (Bytes, ToJson, or by the client adapter) only with no
// nested document open. One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace platform::mongo {

class Document {
 public:
  Document();
  // Takes a buffer of `reserve` bytes at once (the size of the finished
  // document, when known, makes it exact).
  explicit Document(size_t reserve);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // A document moved from may only be destroyed or assigned to.
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;

  Document& AppendInt32(std::string_view key, int32_t v);
  Document& AppendInt64(std::string_view key, int64_t v);
  Document& AppendBool(std::string_view key, bool v);
  Document& AppendUtf8(std::string_view key, std::string_view v);
  // Binary, subtype 0x00 (generic); a length of 0 is written as such.
  Document& AppendBinary(std::string_view key, const uint8_t* data, size_t len);
  // UTC datetime: milliseconds since the Unix epoch.
  Document& AppendDateTime(std::string_view key, int64_t ms);
  // A copy of `doc` as an embedded document.
  Document& AppendDocument(std::string_view key, const Document& doc);

  // Opens an embedded document under `key`; at most kMaxOpen at once.
  Document& BeginDocument(std::string_view key);
  // Closes the innermost open embedded document.
  Document& EndDocument();
  static constexpr int kMaxOpen = 4;

  // The document's BSON bytes.
  std::span<const uint8_t> Bytes() const;
  // Relaxed extended JSON, for diagnostics and tests.
  std::string ToJson() const;

  struct Rep;  // the libbson values; see platform/mongo/internal/bson_raw.h

 private:
  friend const Rep& RepOf(const Document& doc);
  std::unique_ptr<Rep> rep_;
};

}  // namespace platform::mongo
