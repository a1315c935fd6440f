/*
 * Cuts a connection string into views (SplitUri) and builds the text operations on that one cut:
 * RedactUri overwrites the password span it finds, StripCredential rebuilds the string from
 * scheme, hosts and the non-credential options, and Secrets keeps every form of the passwords,
 * longest first, each masked in turn by MaskPassword. SplitUri works by index arithmetic only, so
 * every part it returns points into the caller's string and must not outlive it. MaskPassword
 * decides per occurrence, by the bytes around it, whether a short password is masked.
 */
#include "platform/mongo/internal/uri.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/base/hex.h"

namespace platform::mongo {
namespace {

constexpr std::string_view kSchemeEnd = "://";
constexpr size_t kNpos = std::string_view::npos;
// A password this long is masked wherever it occurs; a shorter one only where
// it stands as a password.
constexpr size_t kMaskEverywhereFrom = 3;

// Characters that end a word around a short password: blanks, quotes,
// brackets and separators. Dots, colons and digits do not, so addresses and
// numbers stay whole.
bool EndsWord(char c) {
  // The cast to unsigned char keeps std::isspace defined for bytes above 127.
  return std::isspace(static_cast<unsigned char>(c)) ||
         std::string_view("\"'`()[]{}<>,;=").find(c) != kNpos;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether `text` could be a host list: every ':' that is not inside an IP
// literal's brackets is followed by a port number (or nothing) up to the
// next host.
bool CouldBeHostList(std::string_view text) {
  size_t pos = 0;
  // Using <= lets an empty entry after a trailing comma be checked too; an entry without ':' or
  // with nothing after it passes. Example: "a:1,b:x" fails on "x".
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    std::string_view host = text.substr(pos, comma == kNpos ? kNpos : comma - pos);
    size_t bracket = host.rfind(']');
    // Searching from the last ']' skips the colons inside an IP literal: in "[::1]:27017" the ':'
    // found is the one before "27017".
    size_t colon = host.find(':', bracket == kNpos ? 0 : bracket);
    if (colon != kNpos) {
      std::string_view port = host.substr(colon + 1);
      if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    }
    if (comma == kNpos) break;
    pos = comma + 1;
  }
  return true;
}

}  // namespace

UriParts SplitUri(std::string_view uri) {
  UriParts parts;
  const size_t scheme = uri.find(kSchemeEnd);
  // Without a scheme, hosts stay empty and user_info and password absent.
  if (scheme == kNpos) {
    parts.rest = uri;
    return parts;
  }
  const size_t begin = scheme + kSchemeEnd.size();
  parts.scheme = uri.substr(0, begin);
  // Both are clamped to the text's end, and the slash to the query, so a '/' inside the options is
  // never taken as the path.
  const size_t query = std::min(uri.find('?', begin), uri.size());
  const size_t slash = std::min(uri.find('/', begin), query);

  size_t at = kNpos;
  std::string_view before_slash = uri.substr(begin, slash - begin);
  if (size_t a = before_slash.rfind('@'); a != kNpos) {
    at = begin + a;
  } else if (slash < query) {
    std::string_view after_slash = uri.substr(slash, query - slash);
    if (size_t a_after = after_slash.rfind('@'); a_after != kNpos) {
      const bool slash_follows = after_slash.find('/', a_after) != kNpos;
      if (slash_follows || !CouldBeHostList(before_slash)) at = slash + a_after;
    }
  }

  size_t hosts_begin = begin;
  if (at != kNpos) {
    std::string_view info = uri.substr(begin, at - begin);
    parts.user_info = info;
    // Only the first ':' splits, so a later ':' stays in the password.
    if (size_t colon = info.find(':'); colon != kNpos) parts.password = info.substr(colon + 1);
    hosts_begin = at + 1;
  }
  // The rest keeps the '/' or '?' it starts with.
  const size_t hosts_end = std::min(uri.find_first_of("/?", hosts_begin), uri.size());
  parts.hosts = uri.substr(hosts_begin, hosts_end - hosts_begin);
  parts.rest = uri.substr(hosts_end);
  return parts;
}

std::string RedactUri(std::string_view uri) {
  const UriParts parts = SplitUri(uri);
  if (!parts.password || parts.password->empty()) return std::string(uri);
  // The password is a view into `uri`, so its offset is the distance between the two data
  // pointers.
  const size_t pos = static_cast<size_t>(parts.password->data() - uri.data());
  std::string out(uri);
  out.replace(pos, parts.password->size(), kPasswordMask);
  return out;
}

size_t CountHosts(std::string_view hosts) {
  // An empty list also counts as one host.
  return static_cast<size_t>(std::count(hosts.begin(), hosts.end(), ',')) + 1;
}

std::string StripCredential(std::string_view uri) {
  static constexpr std::array<std::string_view, 4> kCredentialOptions = {
      "authMechanism", "authSource", "authMechanismProperties", "gssapiServiceName"};
  const UriParts parts = SplitUri(uri);
  // Without a scheme all the text is the rest, with no user information to drop.
  if (parts.scheme.empty()) return std::string(uri);
  std::string out;
  out.reserve(uri.size());
  // The user information and its '@' are left out by joining only the other parts; substr with
  // npos keeps the whole rest when there is no '?'.
  out += parts.scheme;
  out += parts.hosts;
  const size_t query = parts.rest.find('?');
  out += parts.rest.substr(0, query);
  if (query == kNpos) return out;

  std::string kept;
  std::string_view options = parts.rest.substr(query + 1);
  while (!options.empty()) {
    const size_t amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    options = amp == kNpos ? std::string_view() : options.substr(amp + 1);
    const std::string_view key = option.substr(0, option.find('='));
    const bool drop = std::any_of(kCredentialOptions.begin(), kCredentialOptions.end(),
                                  [key](std::string_view k) { return EqualsIgnoreCase(key, k); });
    // Empty options, as between "&&", are dropped too; an option without '=' is matched by its
    // whole text.
    if (drop || option.empty()) continue;
    if (!kept.empty()) kept += '&';
    kept += option;
  }
  if (!kept.empty()) {
    out += '?';
    out += kept;
  }
  return out;
}

void Secrets::Add(std::string_view secret) {
  if (secret.empty()) return;
  secrets_.emplace_back(secret);
  // stable_sort keeps equal-length secrets in the order they were added; a secret added twice is
  // kept twice.
  std::stable_sort(secrets_.begin(), secrets_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void Secrets::AddFromUri(std::string_view uri) {
  const UriParts parts = SplitUri(uri);
  // An absent password adds nothing; an empty one is ignored by Add.
  if (!parts.password) return;
  Add(*parts.password);
  Add(PercentDecode(*parts.password));
}

std::string MaskPassword(std::string_view text, std::string_view password) {
  if (password.empty()) return std::string(text);
  std::string out;
  size_t from = 0;
  // After a masked hit the search resumes at its end; after a rejected one it moves a single byte,
  // so an overlapping occurrence is still tried. Example: "port 27017, pw 27" with "27": the hit
  // inside "27017" is followed by '0' and kept, the last one lies between a blank and the text's
  // end and becomes "port 27017, pw ******".
  for (size_t pos = text.find(password); pos != kNpos; pos = text.find(password, pos)) {
    const size_t end = pos + password.size();
    bool stands = password.size() >= kMaskEverywhereFrom;
    if (!stands) {
      // Either end of the text counts as a blank, which ends a word.
      const char before = pos == 0 ? ' ' : text[pos - 1];
      const char after = end == text.size() ? ' ' : text[end];
      stands = (EndsWord(before) && EndsWord(after)) || (before == ':' && after == '@');
    }
    if (stands) {
      out.append(text.substr(from, pos - from));
      out += kPasswordMask;
      from = end;
      pos = end;
    } else {
      pos += 1;
    }
  }
  // The text after the last mask, or all of it when nothing was masked.
  out.append(text.substr(from));
  return out;
}

std::string Secrets::Mask(std::string text) const {
  // Each secret is masked in the text the previous ones left.
  for (const std::string& s : secrets_) text = MaskPassword(text, s);
  return text;
}

}  // namespace platform::mongo
