/*
 * Pull parser and string decoder for JSON. Reader::Next returns one token per call, driven by
 * expect_ (what the grammar allows next) and stack_ (one entry per open container: 1 for an
 * object, 0 for an array). Each scanner consumes a value, then AfterValue decides what may follow;
 * strings and numbers are only checked and exposed as raw_ slices of the text, which DecodeString
 * later turns into UTF-8. Every failure goes through Fail or FailEnd, which record a message with
 * line and column and latch the reader. Validate and SkipValue are loops over Next.
 */
#include "platform/json/json.h"

#include <cstring>

#include "platform/base/hex.h"
#include "platform/base/utf8.h"

namespace platform::json {
namespace {

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// True when one of the eight bytes of `v` is '"', '\' or below 0x20. Each
// test is exact about whether such a byte exists, so a false answer lets the
// string scanner skip all eight at once.
bool HasStringSpecial(uint64_t v) {
  // Subtracting 1 from a byte borrows into its high bit only when the byte was 0, and ANDing with
  // ~x drops bytes whose own high bit was set. XOR against a repeated character turns "equals c"
  // into "is zero".
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  const uint64_t quote = v ^ (kOnes * '"');
  const uint64_t backslash = v ^ (kOnes * '\\');
  const uint64_t is_quote = (quote - kOnes) & ~quote;
  const uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  // The same test with 0x20 in place of 1 flags any byte below 0x20; bytes of 0x80 and above are
  // masked out by ~v.
  const uint64_t is_control = (v - kOnes * 0x20) & ~v;
  return ((is_quote | is_backslash | is_control) & kHighs) != 0;
}

// "invalid character 'x'" / "invalid character '\n'" / "invalid byte 0xEF".
std::string DescribeByte(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  if (c >= 0x80) {
    out = "invalid byte 0x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
    return out;
  }
  out = "invalid character '";
  switch (c) {
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default:
      // Printable ASCII is shown as itself and other control bytes as \xNN; for example 0x01 gives
      // '\x01'.
      if (c >= 0x20 && c < 0x7f) {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
  }
  out += '\'';
  return out;
}

std::string Position(std::string_view text, size_t at) {
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1);
}

constexpr std::string_view kWantValue = "expected the beginning of a value";
constexpr std::string_view kWantElementOrEnd = "expected an array element or ']'";
constexpr std::string_view kWantKeyOrEnd = "expected an object key string or '}'";
constexpr std::string_view kWantKey = "expected an object key string";
constexpr std::string_view kWantColon = "expected ':' after an object key";
constexpr std::string_view kWantMemberEnd = "expected ',' or '}' after an object member";
constexpr std::string_view kWantElementEnd = "expected ',' or ']' after an array element";
constexpr std::string_view kWantNothing = "expected only whitespace after the top-level value";
constexpr std::string_view kWantCloseQuote = "expected the closing '\"' of a string";
constexpr std::string_view kWantEscaped =
    "expected an escape sequence in place of a control character in a string";
constexpr std::string_view kWantEscape =
    "expected one of \" \\ / b f n r t u after '\\' in a string";
constexpr std::string_view kWantHex = "expected a hexadecimal digit in a \\u escape";
constexpr std::string_view kWantMinusDigit = "expected a digit after '-' in a number";
constexpr std::string_view kWantFractionDigit =
    "expected a digit after the decimal point in a number";
constexpr std::string_view kWantExponentDigit = "expected a digit in the exponent of a number";

// The UTF-8 bytes of U+FFFD, written for each byte or escape the decoder cannot use.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The value of the \uXXXX escape at s[i] (s[i] == '\\'), or -1.
int32_t UnicodeEscape(std::string_view s, size_t i) {
  if (s.size() - i < 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int h = HexDigitValue(s[i + k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

}  // namespace

std::string_view TokenName(Token t) {
  switch (t) {
    case Token::kBeginObject: return "object";
    case Token::kEndObject: return "end of object";
    case Token::kBeginArray: return "array";
    case Token::kEndArray: return "end of array";
    case Token::kKey: return "key";
    case Token::kString: return "string";
    case Token::kNumber: return "number";
    case Token::kTrue:
    case Token::kFalse: return "boolean";
    case Token::kNull: return "null";
    case Token::kEnd: return "end of input";
    case Token::kError: return "syntax error";
  }
  return "token";
}

Reader::Reader(std::string_view text) : text_(text) {}

// The message quotes text_[at], so callers pass an offset inside the text and use FailEnd at the
// end of input.
Token Reader::Fail(size_t at, std::string_view what) {
  error_ =
      DescribeByte(static_cast<unsigned char>(text_[at])) + " at " + Position(text_, at) + ": ";
  error_ += what;
  if (at == 0 && text_.substr(0, 3) == "\xEF\xBB\xBF")
    error_ += " (a byte-order mark is not allowed)";
  error_offset_ = at;
  raw_ = {};
  // With finished_ set and last_ at kError, every later Next returns kError without scanning.
  finished_ = true;
  return last_ = Token::kError;
}

Token Reader::FailEnd(std::string_view what) {
  error_ = "unexpected end of input at " + Position(text_, text_.size()) + ": ";
  error_ += what;
  error_offset_ = text_.size();
  raw_ = {};
  finished_ = true;
  return last_ = Token::kError;
}

Token Reader::AfterValue(Token t) {
  // With no container open, the top-level value is complete and only whitespace may follow; inside
  // a container, a ',' or the closing bracket must follow.
  expect_ = stack_.empty() ? Expect::kDone : Expect::kCommaOrEnd;
  return last_ = t;
}

Token Reader::CloseContainer(Token end) {
  // Pops the container before AfterValue looks at the stack, so the closed container counts as one
  // value of its parent.
  ++pos_;
  stack_.pop_back();
  return AfterValue(end);
}

Token Reader::Next() {
  if (finished_) return last_;
  // Cleared so that a token with no text never shows the previous token's slice.
  raw_ = {};
  const size_t n = text_.size();
  for (;;) {
    while (pos_ < n && IsSpace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    // At the end of input only kDone ends cleanly; every other state names what was missing.
    // kCommaOrEnd always has an open container, because AfterValue sets it only when stack_ is
    // non-empty.
    if (pos_ == n) {
      switch (expect_) {
        case Expect::kDone: finished_ = true; return last_ = Token::kEnd;
        case Expect::kValue: return FailEnd(kWantValue);
        case Expect::kValueOrEnd: return FailEnd(kWantElementOrEnd);
        case Expect::kKeyOrEnd: return FailEnd(kWantKeyOrEnd);
        case Expect::kKey: return FailEnd(kWantKey);
        case Expect::kColon: return FailEnd(kWantColon);
        case Expect::kCommaOrEnd: return FailEnd(stack_.back() ? kWantMemberEnd : kWantElementEnd);
      }
    }
    const char c = text_[pos_];
    switch (expect_) {
      case Expect::kDone: return Fail(pos_, kWantNothing);
      // Colons and commas make no token: the loop goes on to scan the key or value they introduce.
      case Expect::kColon:
        if (c != ':') return Fail(pos_, kWantColon);
        ++pos_;
        expect_ = Expect::kValue;
        continue;
      case Expect::kCommaOrEnd: {
        const bool object = stack_.back() != 0;
        if (c == ',') {
          ++pos_;
          expect_ = object ? Expect::kKey : Expect::kValue;
          continue;
        }
        if (c == (object ? '}' : ']'))
          return CloseContainer(object ? Token::kEndObject : Token::kEndArray);
        return Fail(pos_, object ? kWantMemberEnd : kWantElementEnd);
      }
      // A '}' right after '{' closes an empty object. After a ',' the state is kKey instead, so a
      // trailing comma before '}' fails.
      case Expect::kKeyOrEnd:
        if (c == '}') return CloseContainer(Token::kEndObject);
        [[fallthrough]];
      case Expect::kKey: {
        if (c != '"') return Fail(pos_, expect_ == Expect::kKey ? kWantKey : kWantKeyOrEnd);
        const Token t = ScanString(Token::kKey);
        // On a failed scan expect_ stays as it is, because the reader is already latched.
        if (t == Token::kKey) expect_ = Expect::kColon;
        return t;
      }
      // A ']' right after '[' closes an empty array. After a ',' the state is kValue, so [1,]
      // fails.
      case Expect::kValueOrEnd:
        if (c == ']') return CloseContainer(Token::kEndArray);
        [[fallthrough]];
      case Expect::kValue: return ScanValue();
    }
  }
}

Token Reader::ScanValue() {
  const char c = text_[pos_];
  switch (c) {
    case '{':
    case '[':
      // The check comes before the push, so at most kMaxDepth containers are open. The error is
      // built here because Fail would describe the bracket as an invalid character.
      if (stack_.size() >= kMaxDepth) {
        error_ = "nesting too deep at " + Position(text_, pos_) + ": more than " +
                 std::to_string(kMaxDepth) + " nested arrays and objects";
        error_offset_ = pos_;
        finished_ = true;
        return last_ = Token::kError;
      }
      ++pos_;
      stack_.push_back(c == '{' ? 1 : 0);
      expect_ = c == '{' ? Expect::kKeyOrEnd : Expect::kValueOrEnd;
      return last_ = c == '{' ? Token::kBeginObject : Token::kBeginArray;
    case '"': {
      const Token t = ScanString(Token::kString);
      // Keys and string values share ScanString. Only a value goes through AfterValue, because a
      // key must be followed by ':'.
      return t == Token::kError ? t : AfterValue(t);
    }
    case 't': return ScanLiteral("true", Token::kTrue);
    case 'f': return ScanLiteral("false", Token::kFalse);
    case 'n': return ScanLiteral("null", Token::kNull);
    default:
      if (c == '-' || IsDigit(static_cast<unsigned char>(c))) return ScanNumber();
      return Fail(pos_, expect_ == Expect::kValueOrEnd ? kWantElementOrEnd : kWantValue);
  }
}

Token Reader::ScanString(Token as) {
  const char* p = text_.data();
  const size_t n = text_.size();
  // Skips the opening quote, so raw_ spans only the bytes between the quotes, with escapes
  // undecoded.
  const size_t start = pos_ + 1;
  size_t i = start;
  for (;;) {
    // Every step keeps i <= n, so n - i never wraps. Blocks of 8 bytes with no quote, backslash or
    // control byte are skipped whole, and memcpy makes the unaligned load.
    while (n - i >= 8) {
      uint64_t v;
      std::memcpy(&v, p + i, 8);
      if (HasStringSpecial(v)) break;
      i += 8;
    }
    if (i >= n) return FailEnd(kWantCloseQuote);
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"') {
      raw_ = text_.substr(start, i - start);
      pos_ = i + 1;
      return last_ = as;
    }
    // Escapes are checked for shape only; AppendDecodedString computes their values.
    if (c == '\\') {
      if (i + 1 >= n) return FailEnd(kWantEscape);
      switch (p[i + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't': i += 2; continue;
        case 'u':
          // All four hex digits are required: the first bad one is reported at its own offset, or
          // as end of input when the text runs out.
          for (size_t k = i + 2; k < i + 6; ++k) {
            if (k >= n) return FailEnd(kWantHex);
            if (HexDigitValue(p[k]) < 0) return Fail(k, kWantHex);
          }
          i += 6;
          continue;
        default: return Fail(i + 1, kWantEscape);
      }
    }
    // Bytes of 0x80 and above pass here unchecked; malformed UTF-8 is replaced only when the
    // string is decoded.
    if (c < 0x20) return Fail(i, kWantEscaped);
    ++i;
  }
}

Token Reader::ScanNumber() {
  const char* p = text_.data();
  const size_t n = text_.size();
  const auto digit_at = [&](size_t i) {
    return i < n && IsDigit(static_cast<unsigned char>(p[i]));
  };
  const size_t start = pos_;
  size_t i = pos_;
  // A '-' must be followed at once by a digit: "-" alone fails as end of input, and "-a" fails at
  // the 'a'.
  if (p[i] == '-') {
    ++i;
    if (i == n) return FailEnd(kWantMinusDigit);
    if (!digit_at(i)) return Fail(i, kWantMinusDigit);
  }
  // A leading 0 stands alone, so in "012" the number ends after "0" and the '1' fails at the next
  // call.
  if (p[i] == '0') {
    ++i;
  } else {
    while (digit_at(i)) ++i;
  }
  if (i < n && p[i] == '.') {
    ++i;
    if (i == n) return FailEnd(kWantFractionDigit);
    if (!digit_at(i)) return Fail(i, kWantFractionDigit);
    while (digit_at(i)) ++i;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    // The exponent sign is optional, but a digit must follow: "1e" and "1e+" both fail.
    if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
    if (i == n) return FailEnd(kWantExponentDigit);
    if (!digit_at(i)) return Fail(i, kWantExponentDigit);
    while (digit_at(i)) ++i;
  }
  pos_ = i;
  const Token t = AfterValue(Token::kNumber);
  // raw_ is the number's exact text, left for the caller to convert.
  raw_ = text_.substr(start, i - start);
  return t;
}

Token Reader::ScanLiteral(std::string_view word, Token as) {
  // k starts at 1 because ScanValue chose the literal by its first byte: "tru" fails as end of
  // input, and "trux" fails at the 'x'.
  for (size_t k = 1; k < word.size(); ++k) {
    std::string what = "expected '";
    what += word[k];
    what += "' in the literal ";
    what += word;
    if (pos_ + k >= text_.size()) return FailEnd(what);
    if (text_[pos_ + k] != word[k]) return Fail(pos_ + k, what);
  }
  pos_ += word.size();
  return AfterValue(as);
}

// Called after Next has returned a token. A scalar is already consumed, so only a container needs
// work. depth counts the container just opened, so the loop reads until that container is popped:
// for [1,[2]] it stops at the outer ']'.
bool Reader::SkipValue() {
  if (last_ == Token::kError) return false;
  if (last_ != Token::kBeginObject && last_ != Token::kBeginArray) return true;
  const size_t depth = stack_.size();
  while (stack_.size() >= depth) {
    if (Next() == Token::kError) return false;
  }
  return true;
}

// Reads every token and keeps none, returning at the first error or at a clean end of input.
Error Validate(std::string_view text) {
  Reader reader(text);
  for (;;) {
    switch (reader.Next()) {
      case Token::kEnd: return Error();
      case Token::kError: return Error(reader.Error());
      default: break;
    }
  }
}

void AppendDecodedString(std::string_view raw, std::string* out) {
  const size_t n = raw.size();
  size_t i = 0;
  while (i < n) {
    size_t j = i;
    while (j < n && static_cast<unsigned char>(raw[j]) < 0x80 && raw[j] != '\\') ++j;
    out->append(raw.data() + i, j - i);
    i = j;
    if (i == n) break;

    if (raw[i] != '\\') {
      // Other bytes must form well-formed UTF-8. A byte that starts no sequence becomes U+FFFD,
      // and only that byte is skipped before decoding resumes.
      const size_t len = utf8::SequenceLength(raw, i);
      if (len == 0) {
        out->append(kReplacement);
        ++i;
      } else {
        out->append(raw.data() + i, len);
        i += len;
      }
      continue;
    }

    // '\0' stands for a backslash at the end of raw. It matches no simple escape, and
    // UnicodeEscape then rejects it.
    const char e = i + 1 < n ? raw[i + 1] : '\0';
    char simple = 0;
    switch (e) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      default: break;
    }
    if (simple != 0) {
      out->push_back(simple);
      i += 2;
      continue;
    }
    const int32_t cp = UnicodeEscape(raw, i);
    if (cp < 0) {  // malformed escape: only in slices the reader did not make
      out->append(kReplacement);
      ++i;
      continue;
    }
    i += 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      const int32_t low = i < n ? UnicodeEscape(raw, i) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        utf8::AppendCodePoint(0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                  (static_cast<uint32_t>(low) - 0xDC00),
                              out);
        i += 6;
      } else {
        out->append(kReplacement);
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      out->append(kReplacement);
    } else {
      utf8::AppendCodePoint(static_cast<uint32_t>(cp), out);
    }
  }
}

std::string DecodeString(std::string_view raw) {
  std::string out;
  // Most input decodes to no more bytes than it takes up, but each invalid byte becomes three, so
  // the string can grow past this reserve.
  out.reserve(raw.size());
  AppendDecodedString(raw, &out);
  return out;
}

}  // namespace platform::json
