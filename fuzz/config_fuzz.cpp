// libFuzzer target for the configuration decoder.
//
// Each input is decoded into a fresh root and settings record, as at process
// start. Besides the sanitizers, the target checks:
//   * a syntax error is the reader's own message and leaves the records
//     exactly as they were;
//   * a text that is valid JSON fails only by a kind mismatch;
//   * every decoded text field is well-formed UTF-8;
//   * the decoded settings, written back out as JSON, decode to the same;
//   * the text check refuses exactly the settings that hold a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <tuple>

#include "db/config.h"
#include "platform/json/json.h"

namespace {

using mongodb::Conf;

[[noreturn]] void Broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "invariant broken: %s %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

auto Fields(const Conf& c) {
  return std::tie(c.Url, c.DataBase, c.UseAuth, c.AuthSource, c.AuthMechanism, c.UserName,
                  c.Password, c.ConnectTimeout, c.SocketTimeout, c.ServerSelectionTimeout,
                  c.HeartBeatInterval, c.MinPoolSize, c.MaxPoolSize);
}

// Well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned c = b(0);
    size_t len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      lo = c == 0xE0 ? 0xA0 : 0x80;
      hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      lo = c == 0xF0 ? 0x90 : 0x80;
      hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (s.size() - i < len || b(1) < lo || b(1) > hi) return false;
    for (size_t k = 2; k < len; ++k)
      if (b(k) < 0x80 || b(k) > 0xBF) return false;
    i += len;
  }
  return true;
}

void AppendQuoted(std::string* out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += ch;
    } else if (c < 0x20) {
      *out += "\\u00";
      *out += kHex[c >> 4];
      *out += kHex[c & 15];
    } else {
      *out += ch;
    }
  }
  *out += '"';
}

// The settings as a configuration file, keys in a mixture of spellings.
std::string Encode(const Conf& c) {
  std::string out = R"({"MONGO_DB_CFG":{)";
  const auto text = [&](const char* key, const std::string& v) {
    out += '"';
    out += key;
    out += "\":";
    AppendQuoted(&out, v);
    out += ',';
  };
  const auto number = [&](const char* key, auto v) {
    out += '"';
    out += key;
    out += "\":" + std::to_string(v) + ",";
  };
  text("url", c.Url);
  text("Data_Base", c.DataBase);
  out += std::string(R"("use_auth":)") + (c.UseAuth ? "true," : "false,");
  text("auth_source", c.AuthSource);
  text("auth_mechanism", c.AuthMechanism);
  text("user_name", c.UserName);
  text("pa\\u017Fsword", c.Password);
  number("connect_timeout", c.ConnectTimeout);
  number("soc\\u212Aet_timeout", c.SocketTimeout);
  number("server_selection_timeout", c.ServerSelectionTimeout);
  number("heart_beat_interval", c.HeartBeatInterval);
  number("min_pool_size", c.MinPoolSize);
  number("max_pool_size", c.MaxPoolSize);
  out.back() = '}';
  out += '}';
  return out;
}

void CheckDecoded(const Conf& c) {
  for (const std::string* s :
       {&c.Url, &c.DataBase, &c.AuthSource, &c.AuthMechanism, &c.UserName, &c.Password})
    if (!IsUtf8(*s)) Broken("decoded text is not UTF-8");

  const std::string again = Encode(c);
  Conf copy;
  db::DBOperatorConf root{&copy};
  if (const platform::Error err = db::DecodeConfig(again, &root))
    Broken("re-encoded settings refused:", err.Message());
  if (root.MongoDBCfg != &copy || Fields(copy) != Fields(c))
    Broken("re-encoded settings differ:", again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Conf pristine;
  Conf* const initial = new Conf();
  db::DBOperatorConf root{initial};

  const platform::Error err = db::DecodeConfig(text, &root);
  const platform::Error syntax = platform::json::Validate(text);

  if (syntax) {
    if (!err || err.Message() != syntax.Message())
      Broken("syntax error not reported as such:", err.Message());
    if (root.MongoDBCfg != initial || Fields(*initial) != Fields(pristine))
      Broken("syntax error changed fields");
  } else if (err && err.Message().rfind("cannot decode ", 0) != 0) {
    Broken("valid JSON refused for a reason other than a kind mismatch:", err.Message());
  }
  if (err && err.Message().empty()) Broken("error without a message");

  if (!err) {
    CheckDecoded(*initial);
    if (root.MongoDBCfg != nullptr && root.MongoDBCfg != initial) CheckDecoded(*root.MongoDBCfg);
    if (root.metrics_cfg != nullptr && !IsUtf8(root.metrics_cfg->listen_addr))
      Broken("listen address is not UTF-8");
    if (root.acks_cfg != nullptr && !IsUtf8(root.acks_cfg->path))
      Broken("acknowledgement record path is not UTF-8");
  }
  if (!err) {
    // The text check refuses exactly the settings that hold a NUL.
    bool nul = false;
    const auto has_nul = [&nul](const std::string& s) {
      nul = nul || s.find('\0') != std::string::npos;
    };
    if (const Conf* c = root.MongoDBCfg)
      for (const std::string* s :
           {&c->Url, &c->DataBase, &c->AuthSource, &c->AuthMechanism, &c->UserName, &c->Password})
        has_nul(*s);
    if (root.metrics_cfg != nullptr) has_nul(root.metrics_cfg->listen_addr);
    if (root.acks_cfg != nullptr) has_nul(root.acks_cfg->path);
    if (static_cast<bool>(db::CheckConfigText(root)) != nul)
      Broken("the text check and the settings' NULs disagree");
  }
  if (syntax && root.metrics_cfg != nullptr) Broken("syntax error made a metrics record");
  if (syntax && root.acks_cfg != nullptr) Broken("syntax error made an acknowledgement record");

  if (root.MongoDBCfg != initial) delete root.MongoDBCfg;
  delete root.metrics_cfg;
  delete root.acks_cfg;
  delete initial;
  return 0;
}
