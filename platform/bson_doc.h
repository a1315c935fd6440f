// A BSON document under RAII: the small builder the database layer uses to
// make filters and update documents without touching libbson directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct _bson_t;

namespace platform::mongo {

class Document {
 public:
  Document();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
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
  Document& AppendDocument(std::string_view key, const Document& doc);

  // Relaxed extended JSON, for diagnostics and tests.
  std::string ToJson() const;

  const _bson_t* get() const { return doc_; }
  _bson_t* get() { return doc_; }

 private:
  _bson_t* doc_;
};

}  // namespace platform::mongo
