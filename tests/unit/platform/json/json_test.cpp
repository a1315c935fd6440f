/*
 * Tests the pull-style JSON reader and the functions around it. Reader::Next hands out one token
 * at a time; Raw gives the undecoded slice of a key, string or number; Depth, Error and
 * ErrorOffset describe the reader's state. Validate must accept and refuse the same texts as a
 * full read, with the same message. SkipValue, and DecodeString and AppendDecodedString (raw
 * string slices to UTF-8), are checked as well. The last test mutates seed texts at random and
 * compares acceptance and the built tree against nlohmann::json, excusing only the differences it
 * knows to be deliberate.
 */
#include "platform/json/json.h"

#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

namespace json = platform::json;
using json::Token;

// Bytes as a C++ literal would show them, for failure messages.
std::string Escaped(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A backslash is escaped too, so each byte of the output is unambiguous: "\x5c" can only stand
    // for a backslash in the input.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      // The high and low nibbles each pick a lowercase digit, so 0xC3 becomes \xc3.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The reader's token stream in a compact form: { } [ ] K(raw) S(raw) N(raw)
// T F Z, then END or ERR.
std::string Tokens(std::string_view text) {
  json::Reader r(text);
  std::string out;
  for (;;) {
    const Token t = r.Next();
    switch (t) {
      case Token::kBeginObject: out += "{ "; break;
      case Token::kEndObject: out += "} "; break;
      case Token::kBeginArray: out += "[ "; break;
      case Token::kEndArray: out += "] "; break;
      // For keys and strings Raw is the text between the quotes, not decoded, as the cases below
      // show.
      case Token::kKey: out += "K(" + std::string(r.Raw()) + ") "; break;
      case Token::kString: out += "S(" + std::string(r.Raw()) + ") "; break;
      case Token::kNumber: out += "N(" + std::string(r.Raw()) + ") "; break;
      case Token::kTrue: out += "T "; break;
      case Token::kFalse: out += "F "; break;
      case Token::kNull: out += "Z "; break;
      // After kEnd or kError a second Next must give the same token, so a caller that reads once
      // more gets no new tokens.
      case Token::kEnd:
        // Once finished, the reader keeps answering the same.
        EXPECT_EQ(r.Next(), Token::kEnd);
        return out + "END";
      case Token::kError: EXPECT_EQ(r.Next(), Token::kError); return out + "ERR";
    }
  }
}

TEST(JsonReader, TokenStreams) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  const Case cases[] = {
      {R"( {"a" : [1, -0.5e+3, true, false, null, "x\ny"], "b":{}} )",
       R"({ K(a) [ N(1) N(-0.5e+3) T F Z S(x\ny) ] K(b) { } } END)"},
      {"\t\r\n null \n", "Z END"},
      {"0", "N(0) END"},
      {"-0", "N(-0) END"},
      {"123456789012345678901234567890", "N(123456789012345678901234567890) END"},
      {"1E-07", "N(1E-07) END"},
      {R"("solo")", "S(solo) END"},
      {R"({"":""})", "{ K() S() } END"},
      {"[[[]],[]]", "[ [ [ ] ] [ ] ] END"},
      // Slices are raw: escapes stay as written, any byte above 0x7f passes.
      {R"(["\u00e9\"\\\/"])", R"([ S(\u00e9\"\\\/) ] END)"},
      {"[\"\xff\xc3\"]", "[ S(\xff\xc3) ] END"},
      {R"(["\uD800"])", R"([ S(\uD800) ] END)"},
      // Tokens before a syntax error are still handed out.
      {"[1,}", "[ N(1) ERR"},
      {R"({"a":1,"b")", "{ K(a) N(1) K(b) ERR"},
      {"[1]x", "[ N(1) ] ERR"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << Escaped(c.text);
}

TEST(JsonValidate, AcceptsValidTexts) {
  const std::string texts[] = {
      "{}",
      "[]",
      "null",
      "true",
      "false",
      "0",
      "-0",
      "0.0",
      "-0.0e0",
      "1e5",
      "1E+5",
      "1e-5",
      "12.34",
      R"("")",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0000\uFFFF\uabcd")",
      R"("\uDBFF\uDFFF")",
      "\"\x7f\"",                                  // DEL is not a control character for JSON
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",  // é € 😀
      "\"\xff\xfe\"",                              // not UTF-8: accepted, decoded as U+FFFD
      R"("\udc00")",                               // lone surrogate escape: accepted likewise
      R"({"a":{"b":[1,{"c":null}]},"a":2})",       // repeated keys are the caller's business
      " \t\r\n[ 1 , 2 ] \t\r\n",
  };
  // Validate converts to false on success; its Message is read only to explain a failure.
  for (const std::string& t : texts)
    EXPECT_FALSE(json::Validate(t)) << Escaped(t) << ": " << json::Validate(t).Message();
}

TEST(JsonValidate, SyntaxErrorsNameTheCauseAndWhatWasExpected) {
  struct Case {
    std::string text;
    size_t offset;
    std::string found;     // the unexpected byte, or the early end
    std::string expected;  // what was wanted in its place
  };
  const std::string end_of_input = "unexpected end of input";
  const Case cases[] = {
      {"", 0, end_of_input, "beginning of a value"},
      {" \t\r\n ", 5, end_of_input, "beginning of a value"},
      {"\xEF\xBB\xBF{}", 0, "invalid byte 0xEF", "byte-order mark"},
      {"// note\n{}", 0, "invalid character '/'", "beginning of a value"},
      {"{} /* note */", 3, "invalid character '/'", "only whitespace after the top-level value"},
      {"{}{}", 2, "invalid character '{'", "only whitespace after the top-level value"},
      {std::string("[1]\0", 4), 3, "invalid character '\\x00'",
       "only whitespace after the top-level value"},
      {R"({"a":1,})", 7, "invalid character '}'", "expected an object key string"},
      {"[1,]", 3, "invalid character ']'", "beginning of a value"},
      {"{'a':1}", 1, "invalid character '\\''", "object key string or '}'"},
      {"{1:2}", 1, "invalid character '1'", "object key string or '}'"},
      {R"({"a" 1})", 5, "invalid character '1'", "':' after an object key"},
      {R"({"a":})", 5, "invalid character '}'", "beginning of a value"},
      {R"({"a":1 "b":2})", 7, "invalid character '\"'", "',' or '}'"},
      {"[1 2]", 3, "invalid character '2'", "',' or ']'"},
      {"[x]", 1, "invalid character 'x'", "array element or ']'"},
      {"{", 1, end_of_input, "object key string or '}'"},
      {"[", 1, end_of_input, "array element or ']'"},
      {R"({"a")", 4, end_of_input, "':'"},
      {R"({"a":)", 5, end_of_input, "beginning of a value"},
      {R"({"a":1,)", 7, end_of_input, "expected an object key string"},
      {"[1", 2, end_of_input, "',' or ']'"},
      {"NaN", 0, "invalid character 'N'", "beginning of a value"},
      {"Infinity", 0, "invalid character 'I'", "beginning of a value"},
      {"-Infinity", 1, "invalid character 'I'", "digit after '-'"},
      {"+1", 0, "invalid character '+'", "beginning of a value"},
      {"01", 1, "invalid character '1'", "only whitespace after the top-level value"},
      {"[-01]", 3, "invalid character '1'", "',' or ']'"},
      {".5", 0, "invalid character '.'", "beginning of a value"},
      {"1.", 2, end_of_input, "decimal point"},
      {"1.e5", 2, "invalid character 'e'", "decimal point"},
      {"1e", 2, end_of_input, "exponent"},
      {"1e+", 3, end_of_input, "exponent"},
      {"1e+x", 3, "invalid character 'x'", "exponent"},
      {"-", 1, end_of_input, "digit after '-'"},
      {"0x10", 1, "invalid character 'x'", "only whitespace"},
      {"\"a\x01\"", 2, "invalid character '\\x01'", "control character"},
      {"\"a\nb\"", 2, "invalid character '\\n'", "control character"},
      {"\"a\tb\"", 2, "invalid character '\\t'", "control character"},
      {R"("\x")", 2, "invalid character 'x'", "after '\\'"},
      {R"("\U0041")", 2, "invalid character 'U'", "after '\\'"},
      {R"("\u12G4")", 5, "invalid character 'G'", "hexadecimal digit"},
      {R"("\u12")", 5, "invalid character '\"'", "hexadecimal digit"},
      {R"("\u00)", 5, end_of_input, "hexadecimal digit"},
      {"\"\\", 2, end_of_input, "after '\\'"},
      {R"("abc)", 4, end_of_input, "closing '\"'"},
      {"'a'", 0, "invalid character '\\''", "beginning of a value"},
      {"tru", 3, end_of_input, "'e' in the literal true"},
      {"trUe", 2, "invalid character 'U'", "'u' in the literal true"},
      {"nul", 3, end_of_input, "literal null"},
      {"[fals]", 5, "invalid character ']'", "'e' in the literal false"},
      {"True", 0, "invalid character 'T'", "beginning of a value"},
      {"\f1", 0, "invalid character '\\f'", "beginning of a value"},
      {"\v1", 0, "invalid character '\\x0B'", "beginning of a value"},
      {"\xC2\xA0"
       "1",
       0, "invalid byte 0xC2", "beginning of a value"},  // no-break space
      {"[1,\x7f]", 3, "invalid character '\\x7F'", "beginning of a value"},
  };
  // The reader runs until it stops, so every case must end in kError; for an early end the offset
  // is the text's length, as with "[1" at offset 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(Escaped(c.text));
    json::Reader r(c.text);
    Token t;
    do t = r.Next();
    while (t != Token::kEnd && t != Token::kError);
    ASSERT_EQ(t, Token::kError);
    EXPECT_EQ(r.ErrorOffset(), c.offset);
    EXPECT_NE(r.Error().find(c.found), std::string::npos) << r.Error();
    EXPECT_NE(r.Error().find(c.expected), std::string::npos) << r.Error();
    // Validate must give exactly the message the reader built, so either can be used to report the
    // same failure.
    EXPECT_EQ(json::Validate(c.text).Message(), r.Error());
  }
}

TEST(JsonValidate, ErrorsGiveLineAndColumn) {
  EXPECT_EQ(json::Validate("{\n  \"a\": tru x}").Message(),
            "invalid character ' ' at line 2, column 11: expected 'e' in the literal true");
  EXPECT_EQ(json::Validate("[1,\n2,\n").Message(),
            "unexpected end of input at line 3, column 1: expected the beginning of a value");
}

// Nested arrays and objects, alternating, `depth` deep.
std::string Nested(size_t depth) {
  // Levels alternate array, object, array and so on; depth 2 gives [{"k":0}], and depth 3 gives
  // [{"k":[]}].
  std::string open, close;
  for (size_t i = 0; i < depth; ++i) {
    if (i % 2 == 0) {
      open += "[";
      close += "]";
    } else {
      open += "{\"k\":";
      close += "}";
    }
  }
  // An even depth ends in an object, whose key needs a value; an odd depth ends in an empty array,
  // which needs none.
  if (depth % 2 == 0) open += "0";  // the innermost object needs a member value
  // The closers are reversed so that they close in the reverse order of opening.
  return open + std::string(close.rbegin(), close.rend());
}

TEST(JsonReader, NestingLimit) {
  static_assert(json::kMaxDepth == 10000);
  // Exactly kMaxDepth levels are accepted, for arrays alone and for alternating arrays and
  // objects.
  EXPECT_FALSE(json::Validate(std::string(10000, '[') + std::string(10000, ']')));
  EXPECT_FALSE(json::Validate(Nested(10000)));

  for (const std::string& deep :
       {std::string(10001, '[') + std::string(10001, ']'), Nested(10001)}) {
    json::Reader r(deep);
    Token t;
    size_t max_depth = 0;
    do {
      t = r.Next();
      // Depth is read after every token to prove the reader never goes deeper than the limit
      // before it refuses.
      max_depth = std::max(max_depth, r.Depth());
    } while (t != Token::kEnd && t != Token::kError);
    ASSERT_EQ(t, Token::kError);
    EXPECT_EQ(max_depth, 10000u);
    EXPECT_NE(r.Error().find("nesting too deep"), std::string::npos) << r.Error();
    ASSERT_LT(r.ErrorOffset(), deep.size());
    // The error offset must point at an opening bracket or brace, the one that would have opened
    // level 10001.
    EXPECT_TRUE(deep[r.ErrorOffset()] == '[' || deep[r.ErrorOffset()] == '{') << r.ErrorOffset();
  }
  // The failing bracket is the one that opens level 10001.
  const std::string unclosed(10001, '[');
  json::Reader r(unclosed);
  // The loop stops at the first token that is not an opening bracket, which is the error at the
  // 10001st '['; counting from 0, that bracket is at offset 10000.
  while (r.Next() == Token::kBeginArray) {
  }
  EXPECT_EQ(r.ErrorOffset(), 10000u);
}

TEST(JsonReader, SkipValueReadsExactlyOneValue) {
  // The "}]" inside a string checks that SkipValue does not count brackets in strings.
  // Nested(9999) under the outer object reaches 10000 levels, exactly the limit.
  const std::string text = R"({"skip":{"a":[1,{"b":[]}],"c":"}]"},"scalar":"x","deep":)" +
                           Nested(10000 - 1) + R"(,"next":2})";
  json::Reader r(text);
  ASSERT_EQ(r.Next(), Token::kBeginObject);
  for (const char* key : {"skip", "scalar", "deep"}) {
    ASSERT_EQ(r.Next(), Token::kKey);
    EXPECT_EQ(r.Raw(), key);
    // The value's first token is read before SkipValue, which must then finish that value, whether
    // it is the scalar "x" or a container, and leave the reader back at depth 1.
    r.Next();
    ASSERT_TRUE(r.SkipValue()) << key;
    EXPECT_EQ(r.Depth(), 1u) << key;
  }
  ASSERT_EQ(r.Next(), Token::kKey);
  EXPECT_EQ(r.Raw(), "next");
  EXPECT_EQ(r.Next(), Token::kNumber);
  EXPECT_EQ(r.Next(), Token::kEndObject);
  EXPECT_EQ(r.Next(), Token::kEnd);

  // A syntax error inside the skipped value is reported.
  json::Reader bad(R"({"skip":[1,{"a":tru}],"next":2})");
  bad.Next();
  bad.Next();
  // The two tokens read before this are the opening brace and the key "skip".
  ASSERT_EQ(bad.Next(), Token::kBeginArray);
  EXPECT_FALSE(bad.SkipValue());
  EXPECT_NE(bad.Error().find("literal true"), std::string::npos) << bad.Error();
}

TEST(JsonDecodeString, EscapesSurrogatesAndInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string raw;
    std::string decoded;
  };
  // A surrogate escape gives a character only when a high half is followed directly by a low-half
  // escape; any other half becomes U+FFFD. Every byte outside a well-formed UTF-8 sequence becomes
  // one U+FFFD, so a raw-encoded low half costs three of them, besides one for the unpaired escape
  // before it.
  const Case cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xc3\xa9\xe2\x82\xac"},
      {R"(a\u0000b)", std::string("a\0b", 3)},
      {R"(\u007f\u0080\u07FF\u0800\uFFFF)", "\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"},
      // Surrogate pairs make one character; anything else is U+FFFD.
      {R"(\uD83D\uDE00)", "\xf0\x9f\x98\x80"},
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\uDBFF\uDFFF)", "\xf4\x8f\xbf\xbf"},
      {R"(\uD800\uDC00)", "\xf0\x90\x80\x80"},
      {R"(\uD83D)", fffd},
      {R"(\uD83Dx)", fffd + "x"},
      {R"(\uDE00)", fffd},
      {R"(\uDE00\uD83D)", fffd + fffd},
      {R"(\uD83D\uD83D\uDE00)", fffd + "\xf0\x9f\x98\x80"},
      {R"(\uD83D\u0041)", fffd + "A"},
      {R"(\uD83D\n)", fffd + "\n"},
      {"\\uD83D\xed\xb8\x80", fffd + fffd + fffd + fffd},  // a raw-encoded low half does not pair
      // Well-formed UTF-8 passes unchanged.
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf",
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
      {"\xef\xbf\xbd", fffd},
      // Every byte outside a well-formed sequence is one U+FFFD.
      {"\xff", fffd},
      {"\x80", fffd},
      {"a\xc3", "a" + fffd},
      {"\xc3(", fffd + "("},
      {"\xc0\xaf", fffd + fffd},                        // overlong '/'
      {"\xe0\x80\xaf", fffd + fffd + fffd},             // overlong, three bytes
      {"\xed\xa0\x80", fffd + fffd + fffd},             // encoded surrogate
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
      {"\xe2\x82"
       "x",
       fffd + fffd + "x"},
      {"\xe2\x82\\n", fffd + fffd + "\n"},
      {"\xf0\x9f\x98", fffd + fffd + fffd},
      // Slices the reader would refuse still decode without overrunning.
      {"\\", fffd},
      {"\\q", fffd + "q"},
      {"\\u12", fffd + "u12"},
  };
  for (const Case& c : cases) {
    // Both sides are compared in escaped form, so a failure shows the bytes readably.
    EXPECT_EQ(Escaped(json::DecodeString(c.raw)), Escaped(c.decoded)) << Escaped(c.raw);
  }
  // Appending keeps what is there.
  std::string out = "x";
  // "x" is kept and "A" is appended after it.
  json::AppendDecodedString(R"(\u0041)", &out);
  EXPECT_EQ(out, "xA");
}

// ---- Second opinion: nlohmann::json on mutated texts ----

// Builds the document our token stream describes, for comparison with
// nlohmann's parse of the same text.
nlohmann::json BuildTree(std::string_view text) {
  // The stack points only at containers that are still open, and only the top one is ever added
  // to, so a pointer to an element inside a parent array stays valid until that element closes and
  // is popped.
  json::Reader r(text);
  nlohmann::json root;
  std::vector<nlohmann::json*> stack;
  std::string key;
  auto place = [&](nlohmann::json v) -> nlohmann::json* {
    if (stack.empty()) {
      root = std::move(v);
      return &root;
    }
    nlohmann::json& top = *stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    top[key] = std::move(v);
    return &top[key];
  };
  for (;;) {
    const Token t = r.Next();
    switch (t) {
      case Token::kBeginObject: stack.push_back(place(nlohmann::json::object())); break;
      case Token::kBeginArray: stack.push_back(place(nlohmann::json::array())); break;
      case Token::kEndObject:
      case Token::kEndArray: stack.pop_back(); break;
      // The decoded key is kept until the next value is placed into the open object.
      case Token::kKey: key = json::DecodeString(r.Raw()); break;
      case Token::kString: place(json::DecodeString(r.Raw())); break;
      // Numbers are parsed by nlohmann itself, so both trees hold the same numeric types and
      // values.
      case Token::kNumber: place(nlohmann::json::parse(r.Raw())); break;
      case Token::kTrue: place(true); break;
      case Token::kFalse: place(false); break;
      case Token::kNull: place(nullptr); break;
      case Token::kEnd:
      // On an error the partial tree is returned, but only texts that both parsers accept are ever
      // built.
      case Token::kError: return root;
    }
  }
}

bool HasSurrogateEscape(std::string_view raw) {
  for (size_t i = 0; i + 2 < raw.size(); ++i) {
    if (raw[i] == '\\' && raw[i + 1] == 'u' && (raw[i + 2] == 'd' || raw[i + 2] == 'D'))
      return true;
    if (raw[i] == '\\') ++i;
  }
  return false;
}

// Where we accept on purpose what nlohmann refuses: strings that are not
// UTF-8 or that hold surrogate escapes, and numbers beyond a double's range.
bool WeAcceptOnPurpose(std::string_view text) {
  json::Reader r(text);
  for (;;) {
    const Token t = r.Next();
    // Only the tokens before the first error are examined; with none of the reasons found, the
    // answer is false.
    if (t == Token::kEnd || t == Token::kError) return false;
    if (t == Token::kString || t == Token::kKey) {
      for (const char c : r.Raw())
        if (static_cast<unsigned char>(c) >= 0x80) return true;
      if (HasSurrogateEscape(r.Raw())) return true;
    }
    // strtod returns infinity for a value too large for a double, such as 1e999 among the pieces.
    if (t == Token::kNumber && std::isinf(std::strtod(std::string(r.Raw()).c_str(), nullptr)))
      return true;
  }
}

// Where nlohmann accepts what we refuse: it skips a byte-order mark and
// takes a NUL byte after the root value for the end of the input.
bool TheyAcceptOnPurpose(std::string_view text) {
  // A byte-order mark followed by a text nlohmann accepts, or a text that our own Validate accepts
  // when cut at its first NUL.
  if (text.substr(0, 3) == "\xEF\xBB\xBF" && nlohmann::json::accept(text.substr(3))) return true;
  const size_t nul = text.find('\0');
  return nul != std::string_view::npos && !json::Validate(text.substr(0, nul));
}

TEST(JsonValidate, AgreesWithNlohmannOnMutatedTexts) {
  const std::vector<std::string> seeds = {
      R"({"mongo_db_cfg":{"url":"mongodb://h:1","use_auth":true,"connect_timeout":-1,"max_pool_size":100}})",
      R"([1,-2.5e+10,0,true,false,null,"a\"b\\c\u00e9\uD83D\uDE00",{},[]])",
      R"({"a":{"b":{"c":[[],[{}],"x"]}},"d":"\n\t"})",
      "\"caf\xc3\xa9\"",
      "-0.0E-0",
      " [ \"\" , { \"\" : null } ] ",
  };
  const std::vector<std::string> pieces = {
      "{",       "}",
      "[",       "]",
      ":",       ",",
      "\"",      "\\",
      " ",       "\t",
      "\n",      "\r",
      "\f",      "-",
      "+",       ".",
      "0",       "1",
      "9",       "e",
      "E",       "t",
      "f",       "n",
      "u",       "x",
      "/",       "*",
      "'",       std::string(1, '\0'),
      "\x01",    "\x1f",
      "\x7f",    "\x80",
      "\xc3",    "\xa9",
      "\xff",    "\xEF\xBB\xBF",
      "\\u",     "\\uD800",
      "\\uDC00", "\\u0041",
      "true",    "null",
      "1e999",   "\"k\":",
      "[]",      "{}",
      ",1",
  };
  // A fixed seed makes every run mutate the same texts, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // pick returns a uniform index in [0, n-1], so n must be positive; every caller passes a size of
  // a non-empty list, or text.size() + 1.
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };

  int accepted = 0, rejected = 0, skipped = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string text = seeds[pick(seeds.size())];
    const size_t edits = 1 + pick(3);
    for (size_t e = 0; e < edits; ++e) {
      // at may equal text.size(): an insert then appends, the erase and the replace are skipped,
      // and the resize leaves the text unchanged.
      const size_t at = pick(text.size() + 1);
      switch (pick(4)) {
        case 0: text.insert(at, pieces[pick(pieces.size())]); break;
        case 1:
          // std::string::erase stops at the end of the text when fewer than the requested bytes
          // remain.
          if (at < text.size()) text.erase(at, 1 + pick(3));
          break;
        case 2:
          if (at < text.size()) text.replace(at, 1, pieces[pick(pieces.size())]);
          break;
        case 3: text.resize(at); break;
      }
    }
    const bool ours = !json::Validate(text);
    const bool theirs = nlohmann::json::accept(text);
    if (ours != theirs) {
      // A disagreement is excused only when the side that accepts has one of its known deliberate
      // reasons; any other disagreement fails the test.
      if ((ours && WeAcceptOnPurpose(text)) || (theirs && TheyAcceptOnPurpose(text))) {
        ++skipped;
        continue;
      }
      ADD_FAILURE() << "ours " << ours << ", nlohmann " << theirs << " on " << Escaped(text) << ": "
                    << json::Validate(text).Message();
      continue;
    }
    if (!ours) {
      ++rejected;
      continue;
    }
    ++accepted;
    // When both parsers accept, the tree built from our tokens must equal nlohmann's parse of the
    // same text.
    EXPECT_EQ(BuildTree(text), nlohmann::json::parse(text)) << Escaped(text);
  }
  // The mutations must reach both sides of the line for the comparison to mean anything.
  EXPECT_GT(accepted, 2000);
  EXPECT_GT(rejected, 2000);
  EXPECT_GT(skipped, 10);
}

}  // namespace
