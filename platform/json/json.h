// A strict JSON reader (RFC 8259): a pull parser over text held in memory.
//
// The reader hands out one token at a time and never copies: strings and
// numbers are reported as slices of the input, so a value that the caller
// skips costs a scan and nothing else. Nesting is tracked on an explicit
// stack, never by recursion, so deep texts are as safe as flat ones.
//
// What the reader accepts:
//   * whitespace between tokens: space, tab, CR, LF only;
//   * numbers: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
//   * strings: any bytes but '"', '\' and control bytes (< 0x20), which must
//     be escaped; escapes \" \\ \/ \b \f \n \r \t \uXXXX. Byte sequences that
//     are not UTF-8, and \u escapes of lone surrogates, are accepted here and
//     replaced by U+FFFD when a string is decoded;
//   * the literals true, false, null;
//   * arrays and objects nested at most kMaxDepth deep;
//   * exactly one value, then only whitespace.
// No comments, trailing commas, single quotes, byte-order mark, NaN or
// infinities.
//
// Syntax errors name the unexpected byte, where it is (line and column,
// counted in bytes from 1) and what was expected in its place, or say that
// the input ended too early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace platform::json {

inline constexpr size_t kMaxDepth = 10000;

enum class Token : uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kKey,     // an object member's key; Raw() is the text between the quotes
  kString,  // a string value; Raw() is the text between the quotes
  kNumber,  // Raw() is the number as written
  kTrue,
  kFalse,
  kNull,
  kEnd,    // the root value is complete and only whitespace followed it
  kError,  // a syntax error; see error()
};

// The name of a token for messages: "object", "array", "string", "number",
// "boolean", "null" for the tokens that begin a value.
std::string_view TokenName(Token t);

class Reader {
 public:
  // `text` must outlive the reader and every slice it hands out.
  explicit Reader(std::string_view text);

  // The next token. After kEnd or kError every further call returns the same.
  Token Next();

  // The slice of the last kKey, kString or kNumber token (empty otherwise).
  // A string slice is validated: its escapes are well formed and it holds
  // no raw control byte. Decode it with DecodeString.
  std::string_view Raw() const { return raw_; }

  // How many arrays and objects are open after the last token.
  size_t Depth() const { return stack_.size(); }

  // Called right after a token that begins a value: reads to the end of that
  // value (a scalar is already complete). Returns false on a syntax error.
  bool SkipValue();

  // The message of the syntax error once Next has returned kError.
  const std::string& Error() const { return error_; }
  // Byte offset of the character the error is about (the text's size when
  // the input ended too early).
  size_t ErrorOffset() const { return error_offset_; }

 private:
  enum class Expect : uint8_t {
    kValue,       // root value, after ':' or after ',' in an array
    kValueOrEnd,  // first element of an array or ']'
    kKeyOrEnd,    // first key of an object or '}'
    kKey,         // after ',' in an object
    kColon,       // after a key
    kCommaOrEnd,  // after a member or element
    kDone,        // after the root value
  };

  Token ScanValue();
  Token ScanString(Token as);
  Token ScanNumber();
  Token ScanLiteral(std::string_view word, Token as);
  Token AfterValue(Token t);
  // Takes the closing bracket at pos_: the container ends as a value of its
  // own, kEndObject or kEndArray (`end`).
  Token CloseContainer(Token end);
  Token Fail(size_t at, std::string_view what);
  Token FailEnd(std::string_view what);

  std::string_view text_;
  size_t pos_ = 0;
  Expect expect_ = Expect::kValue;
  std::vector<uint8_t> stack_;  // 1: object, 0: array
  std::string_view raw_;
  Token last_ = Token::kNull;
  bool finished_ = false;
  std::string error_;
  size_t error_offset_ = 0;
};

// Checks that `text` is one JSON text; the error is the syntax error's text.
Error Validate(std::string_view text);

// Decodes a string slice from Reader::Raw(): escapes resolved (a surrogate
// pair gives one character), output in UTF-8. A lone surrogate escape, and
// every byte that does not belong to a well-formed UTF-8 sequence, each give
// U+FFFD. Slices not made by the reader are decoded without reading past
// them; a malformed escape then gives U+FFFD too.
void AppendDecodedString(std::string_view raw, std::string* out);
std::string DecodeString(std::string_view raw);

}  // namespace platform::json
