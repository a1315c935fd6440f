// A test driver for the configuration reading: takes db.json texts on
// standard input and, for each, goes through the steps of start-up that read
// the file (db::Init's decoding, its text check and url check, then the
// client options of mongodb::BuildClientOptions), without connecting. It
// answers each text with one line on standard output, so that a test can
// compare the Python tools' reading with the binary's, text by text.
//
//   config_probe < INPUT
//
// INPUT is a sequence of texts, each a line with its length in bytes then
// that many bytes. Each answer is one JSON object:
//   {"stage": "parse"|"text"|"url"|"options"|"ok", "error": HEX,
//    "settings": {"mongo_db_cfg": {...} or null, "metrics_cfg": ..., "acks_cfg": ...}}
// "settings" is left out when the syntax is wrong; every string (the error
// and the text settings) is hex of its bytes, so that any byte goes through
// as it is. Exit status 0 at the end of the input, 64 on input that is not
// such a sequence. One thread.
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>

#include "db/config.h"
#include "db/dboperator.h"
#include "db/mongodb/mongodb_driver.h"
#include "platform/json/json.h"

namespace {

std::string Hex(std::string_view s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out + "\"";
}

std::string Field(std::string_view key, const std::string& value) {
  return "\"" + std::string(key) + "\":" + Hex(value);
}
std::string Field(std::string_view key, bool value) {
  return "\"" + std::string(key) + "\":" + (value ? "true" : "false");
}
template <class T>
std::string Field(std::string_view key, T value) {
  return "\"" + std::string(key) + "\":" + std::to_string(value);
}

std::string Mongo(const mongodb::Conf* c) {
  if (c == nullptr) return "null";
  return "{" + Field("url", c->Url) + "," + Field("data_base", c->DataBase) + "," +
         Field("use_auth", c->UseAuth) + "," + Field("auth_source", c->AuthSource) + "," +
         Field("auth_mechanism", c->AuthMechanism) + "," + Field("user_name", c->UserName) + "," +
         Field("password", c->Password) + "," + Field("connect_timeout", c->ConnectTimeout) + "," +
         Field("socket_timeout", c->SocketTimeout) + "," +
         Field("server_selection_timeout", c->ServerSelectionTimeout) + "," +
         Field("heart_beat_interval", c->HeartBeatInterval) + "," +
         Field("min_pool_size", c->MinPoolSize) + "," + Field("max_pool_size", c->MaxPoolSize) +
         "}";
}

std::string Answer(std::string_view text) {
  mongodb::Conf initial;
  db::DBOperatorConf root{&initial};
  std::string stage = "ok";
  platform::Error err = db::DecodeConfig(text, &root);
  if (err) {
    stage = "parse";
  } else if ((err = db::CheckConfigText(root))) {
    stage = "text";
  } else if (root.MongoDBCfg == nullptr || root.MongoDBCfg->Url.empty()) {
    stage = "url";
    err = platform::Error("MongoDB url not found");  // db::Init's words
  } else if (auto opts = mongodb::BuildClientOptions(*root.MongoDBCfg); !opts.Ok()) {
    stage = "options";
    err = opts.Error();
  }
  std::string out = "{\"stage\":\"" + stage + "\",\"error\":" + Hex(err ? err.Message() : "");
  // A syntax error sets nothing, which the decoder's contract promises;
  // its settings are not shown.
  if (stage != "parse" || !platform::json::Validate(text)) {
    out += ",\"settings\":{\"mongo_db_cfg\":" + Mongo(root.MongoDBCfg);
    out += ",\"metrics_cfg\":";
    out +=
        root.metrics_cfg ? "{" + Field("listen_addr", root.metrics_cfg->listen_addr) + "}" : "null";
    out += ",\"acks_cfg\":";
    out += root.acks_cfg ? "{" + Field("path", root.acks_cfg->path) + "}" : "null";
    out += "}";
  }
  if (root.MongoDBCfg != &initial) delete root.MongoDBCfg;
  delete root.metrics_cfg;
  delete root.acks_cfg;
  return out + "}";
}

}  // namespace

int main() {
  for (std::string line; std::getline(std::cin, line);) {
    size_t size = 0;
    try {
      size = std::stoull(line);
    } catch (const std::exception&) {
      return 64;
    }
    std::string text(size, '\0');
    if (!std::cin.read(text.data(), static_cast<std::streamsize>(size))) return 64;
    std::cout << Answer(text) << std::endl;
  }
  return 0;
}
