#include "db/config.h"

#include <charconv>
#include <string>
#include <type_traits>
#include <variant>

#include "platform/base/utf8.h"
#include "platform/json/json.h"

namespace db {
namespace {

namespace json = platform::json;
using json::Token;
using mongodb::Conf;

// Where a key of a settings object lands in its record, by field type.
template <class Rec>
using Target = std::variant<std::string Rec::*, bool Rec::*, int64_t Rec::*, uint64_t Rec::*>;
constexpr std::string_view kTypeNames[] = {"string", "bool", "int64", "uint64"};

template <class Rec>
struct Field {
  std::string_view key;
  Target<Rec> target;
};

const Field<Conf> kConfFields[] = {
    {"url", &Conf::Url},
    {"data_base", &Conf::DataBase},
    {"use_auth", &Conf::UseAuth},
    {"auth_source", &Conf::AuthSource},
    {"auth_mechanism", &Conf::AuthMechanism},
    {"user_name", &Conf::UserName},
    {"password", &Conf::Password},
    {"connect_timeout", &Conf::ConnectTimeout},
    {"socket_timeout", &Conf::SocketTimeout},
    {"server_selection_timeout", &Conf::ServerSelectionTimeout},
    {"heart_beat_interval", &Conf::HeartBeatInterval},
    {"min_pool_size", &Conf::MinPoolSize},
    {"max_pool_size", &Conf::MaxPoolSize},
};

// The key whose value is never shown in a message.
constexpr std::string_view kSecretKey = "password";

const Field<MetricsConf> kMetricsFields[] = {
    {"listen_addr", &MetricsConf::listen_addr},
};

const Field<AcksConf> kAcksFields[] = {
    {"path", &AcksConf::path},
};

// The root's members, by their index in kRootKeys.
enum RootKey { kMongo, kMetrics, kAcks };
constexpr std::string_view kMongoKey = "mongo_db_cfg";
constexpr std::string_view kMetricsKey = "metrics_cfg";
constexpr std::string_view kAcksKey = "acks_cfg";
constexpr std::string_view kRootKeys[] = {kMongoKey, kMetricsKey, kAcksKey};
constexpr std::string_view kRootPath = "the configuration root";

// A character of a key that can match a declared key takes at most six bytes
// as written (a \u escape), so a longer raw key matches nothing and is not
// worth decoding.
constexpr size_t kLongestKey = 24;  // server_selection_timeout
constexpr size_t kMaxRawKey = 6 * kLongestKey;

char AsciiLower(uint32_t c) {
  return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
}

// `key` (decoded) equals the lower-case ASCII `declared` when letter case is
// ignored: ASCII letters fold, and U+017F folds to s, U+212A to k.
bool EqualFold(std::string_view key, std::string_view declared) {
  size_t i = 0;
  for (const char d : declared) {
    if (i >= key.size()) return false;
    const uint32_t cp = platform::utf8::NextCodePoint(key, i);
    if (cp < 0x80) {
      if (AsciiLower(cp) != d) return false;
    } else if (cp == 0x17F) {
      if (d != 's') return false;
    } else if (cp == 0x212A) {
      if (d != 'k') return false;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The index in `keys` that a raw key selects: exact match first, else a
// match ignoring case; -1 when it selects none.
template <class Keys, class KeyOf>
int SelectKey(std::string_view raw, const Keys& keys, KeyOf key_of) {
  if (raw.size() > kMaxRawKey) return -1;
  const std::string key = json::DecodeString(raw);
  int i = 0;
  for (const auto& k : keys) {
    if (key_of(k) == key) return i;
    ++i;
  }
  i = 0;
  for (const auto& k : keys) {
    if (EqualFold(key, key_of(k))) return i;
    ++i;
  }
  return -1;
}

// Integers as the number fields take them: no fraction, no exponent.
bool IsIntegerForm(std::string_view raw) {
  return raw.find_first_of(".eE") == std::string_view::npos;
}

template <class T>
bool ParseInteger(std::string_view raw, T* out) {
  if (!IsIntegerForm(raw)) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (!raw.empty() && raw[0] == '-') return false;
  }
  T v{};
  const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec != std::errc() || end != raw.data() + raw.size()) return false;
  *out = v;
  return true;
}

class Decoder {
 public:
  Decoder(std::string_view text, DBOperatorConf* root) : reader_(text), root_(root) {}

  platform::Error Run() {
    const Token t = reader_.Next();
    if (t == Token::kNull) return first_;
    if (t != Token::kBeginObject) {
      Mismatch(t, kRootPath, "object");
      return first_;
    }
    for (;;) {
      const Token k = reader_.Next();
      if (k == Token::kEndObject) break;
      if (k != Token::kKey) return Broken();
      const int selected = SelectKey(reader_.Raw(), kRootKeys, [](auto s) { return s; });
      const Token v = reader_.Next();
      if (v == Token::kError) return Broken();
      if (selected < 0) {
        if (!reader_.SkipValue()) return Broken();
        continue;
      }
      bool intact = false;
      switch (static_cast<RootKey>(selected)) {
        case kMongo:
          intact = DecodeRecord(v, kMongoKey, kConfFields, &root_->MongoDBCfg, &created_);
          break;
        case kMetrics:
          intact =
              DecodeRecord(v, kMetricsKey, kMetricsFields, &root_->metrics_cfg, &created_metrics_);
          break;
        case kAcks:
          intact = DecodeRecord(v, kAcksKey, kAcksFields, &root_->acks_cfg, &created_acks_);
          break;
      }
      if (!intact) return Broken();
    }
    return first_;
  }

 private:
  // The value of the root member `key`, which begins with token `v`, into
  // the record `*slot` with the members `fields`: null drops the record (and
  // frees it when this decoding made it), an object sets its fields (making
  // the record first when there is none), anything else is a mismatch. False
  // when the reader broke.
  template <class Rec, size_t N>
  bool DecodeRecord(Token v, std::string_view key, const Field<Rec> (&fields)[N], Rec** slot,
                    Rec** created) {
    if (v == Token::kNull) {
      if (*created != nullptr && *slot == *created) {
        // Made by this decoding and dropped by it: nothing else refers to it.
        delete *created;
        *created = nullptr;
      }
      *slot = nullptr;
      return true;
    }
    if (v != Token::kBeginObject) {
      Mismatch(v, key, "object");
      return reader_.SkipValue();
    }
    if (*slot == nullptr) *slot = *created = new Rec();
    return DecodeMembers(key, fields, *slot);
  }

  // The members of a settings object, its '{' already read.
  template <class Rec, size_t N>
  bool DecodeMembers(std::string_view key, const Field<Rec> (&fields)[N], Rec* rec) {
    for (;;) {
      const Token k = reader_.Next();
      if (k == Token::kEndObject) return true;
      if (k != Token::kKey) return false;
      const int index = SelectKey(reader_.Raw(), fields, [](const Field<Rec>& f) { return f.key; });
      const Token v = reader_.Next();
      if (v == Token::kError) return false;
      if (index < 0) {
        if (!reader_.SkipValue()) return false;
        continue;
      }
      if (v == Token::kNull) continue;
      const Field<Rec>& field = fields[index];
      if (!Apply(field.target, v, rec)) {
        // A password written as a number is still the password: not shown.
        Mismatch(v, std::string(key) + "." + std::string(field.key),
                 kTypeNames[field.target.index()], /*show_number=*/field.key != kSecretKey);
        if (!reader_.SkipValue()) return false;
      }
    }
  }

  // Stores the value that begins with token `v`; false on a kind mismatch.
  template <class Rec>
  bool Apply(const Target<Rec>& target, Token v, Rec* rec) {
    const std::string_view raw = reader_.Raw();
    return std::visit(
        [&](auto member) {
          auto& dst = rec->*member;
          using T = std::remove_reference_t<decltype(dst)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (v != Token::kString) return false;
            dst.clear();
            json::AppendDecodedString(raw, &dst);
            return true;
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v != Token::kTrue && v != Token::kFalse) return false;
            dst = v == Token::kTrue;
            return true;
          } else {
            return v == Token::kNumber && ParseInteger(raw, &dst);
          }
        },
        target);
  }

  void Mismatch(Token v, std::string_view path, std::string_view type, bool show_number = true) {
    if (first_) return;
    std::string kind(json::TokenName(v));
    if (v == Token::kNumber && show_number) {
      constexpr size_t kShown = 40;
      const std::string_view raw = reader_.Raw();
      kind += ' ';
      kind += raw.substr(0, kShown);
      if (raw.size() > kShown) kind += "...";
    }
    std::string msg = "cannot decode " + kind + " into ";
    msg += path;
    msg += " of type ";
    msg += type;
    first_ = platform::Error(std::move(msg));
  }

  // The text was validated before decoding, so the reader cannot fail here.
  platform::Error Broken() {
    return platform::Error(reader_.Error().empty() ? "configuration decoder lost its place"
                                                   : reader_.Error());
  }

  json::Reader reader_;
  DBOperatorConf* root_;
  Conf* created_ = nullptr;
  MetricsConf* created_metrics_ = nullptr;
  AcksConf* created_acks_ = nullptr;
  platform::Error first_;
};

}  // namespace

namespace {

template <class Rec, size_t N>
platform::Error CheckText(std::string_view key, const Field<Rec> (&fields)[N], const Rec* rec) {
  if (rec == nullptr) return platform::Error();
  for (const Field<Rec>& f : fields) {
    const auto* member = std::get_if<std::string Rec::*>(&f.target);
    if (member == nullptr || (rec->**member).find('\0') == std::string::npos) continue;
    return platform::Error(std::string(key) + "." + std::string(f.key) +
                           " holds a NUL character (\\u0000), which no name, path or credential "
                           "can hold");
  }
  return platform::Error();
}

}  // namespace

platform::Error CheckConfigText(const DBOperatorConf& root) {
  if (platform::Error err = CheckText(kMongoKey, kConfFields, root.MongoDBCfg)) return err;
  if (platform::Error err = CheckText(kMetricsKey, kMetricsFields, root.metrics_cfg)) return err;
  return CheckText(kAcksKey, kAcksFields, root.acks_cfg);
}

platform::Error DecodeConfig(std::string_view text, DBOperatorConf* root) {
  // Syntax first: nothing is set unless the whole text is one JSON text.
  if (platform::Error err = json::Validate(text)) return err;
  if (root == nullptr) return platform::Error("no configuration root to decode into");
  return Decoder(text, root).Run();
}

}  // namespace db
