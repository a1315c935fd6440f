#include "platform/metrics/internal/http_exchange.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/base/hex.h"
#include "platform/metrics/metrics.h"  // kExpositionContentType

namespace platform::metrics {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

constexpr const char* kNotFound = "404 page not found\n";
constexpr const char* kNotFoundType = "text/plain; charset=utf-8";
constexpr const char* kMalformed =
    "<html><head><title>Request malformed</title></head><body>Your HTTP request was syntactically "
    "incorrect.</body></html>";
constexpr const char* kBadLength =
    "<html><head><title>Request malformed</title></head><body>Your HTTP request has wrong value "
    "for "
    "<b>Content-Length</b> header.</body></html>";
constexpr const char* kTooBig =
    "<html><head><title>Request too big</title></head><body>Your HTTP header was too big for the "
    "memory "
    "constraints of this webserver.</body></html>";
constexpr const char* kBadVersion =
    "<html><head><title>Requested HTTP version is not supported</title></head><body>Requested HTTP "
    "version is not supported.</body></html>";

// The Date header's value now, in the fixed format of RFC 7231 (English
// names whatever the locale).
std::string HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::gmtime_r(&now, &t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
                kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

// A whole reply: status line, Date, "Connection: close" (each reply ends its
// connection), the type when given, the length, and the body unless the
// request was HEAD (whose reply says the length the body would have).
std::string Reply(const char* status, const char* type, std::string_view body, bool head = false) {
  std::string out;
  out.reserve(160 + body.size());
  out.append("HTTP/1.1 ").append(status).append("\r\nDate: ").append(HttpDate());
  out.append("\r\nConnection: close\r\n");
  if (type) out.append("Content-Type: ").append(type).append("\r\n");
  out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  if (!head) out.append(body);
  return out;
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `target` begins with `scheme` ("http://"), the scheme in any
// letter case.
bool HasScheme(std::string_view target, std::string_view scheme) {
  if (target.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if (AsciiLower(target[i]) != scheme[i]) return false;
  return true;
}

}  // namespace

std::string TargetPath(std::string_view target) {
  // The absolute form: the scheme and the authority go, and what follows
  // them is the path (none at all is "/").
  for (const std::string_view scheme :
       {std::string_view("http://"), std::string_view("https://")}) {
    if (!HasScheme(target, scheme)) continue;
    const std::string_view rest = target.substr(scheme.size());
    const size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos || rest[end] == '?') return "/";
    target = rest.substr(end);
    break;
  }
  return PercentDecode(target.substr(0, target.find('?')));
}

struct HttpExchange::Parser {
  http::request_parser<http::empty_body> p;
};

HttpExchange::HttpExchange(size_t request_bytes)
    : parser_(std::make_unique<Parser>()), limit_(request_bytes) {
  parser_->p.header_limit(static_cast<std::uint32_t>(
      std::min<size_t>(request_bytes, std::numeric_limits<std::uint32_t>::max())));
  // The body is never read, whatever its length. (No limit is the highest
  // one: in Boost 1.74 an empty limit compares below every length.)
  parser_->p.body_limit(std::numeric_limits<std::uint64_t>::max());
}

HttpExchange::~HttpExchange() = default;

std::optional<std::string> HttpExchange::Take(std::string_view bytes,
                                              const std::function<std::string()>& render) {
  if (answered_) return std::nullopt;
  received_ += bytes.size();
  pending_.append(bytes);
  if (taken_ == 0) {
    // Empty lines before the request line are skipped, as HTTP/1.1 asks;
    // they count towards the size cap all the same.
    const size_t lead = pending_.find_first_not_of("\r\n");
    pending_.erase(0, lead == std::string::npos ? pending_.size() : lead);
  }
  http::request_parser<http::empty_body>& parser = parser_->p;
  error_code perr;
  while (!pending_.empty() && !parser.is_header_done()) {
    const size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), perr);
    pending_.erase(0, used);
    taken_ += used;
    if (perr || used == 0) break;
  }
  if (perr == http::error::need_more) perr = {};
  // The parser holds the start line and the fields to the limit each; the
  // cap is on both together, so it is counted here as well.
  const bool too_big = perr == http::error::header_limit ||
                       (parser.is_header_done() ? taken_ > limit_ : received_ > limit_);
  std::string reply;
  if (too_big) {
    // Nothing taken yet: still in the request line.
    reply = Reply(taken_ == 0 ? "414 URI Too Long" : "431 Request Header Fields Too Large", nullptr,
                  kTooBig);
  } else if (perr == http::error::bad_version) {
    reply = Reply("505 HTTP Version Not Supported", nullptr, kBadVersion);
  } else if (perr == http::error::bad_content_length) {
    reply = Reply("400 Bad Request", nullptr, kBadLength);
  } else if (perr) {
    reply = Reply("400 Bad Request", nullptr, kMalformed);
  } else if (!parser.is_header_done()) {
    return std::nullopt;
  } else {
    reply = Answer(render);
  }
  answered_ = true;
  pending_.clear();
  pending_.shrink_to_fit();
  return reply;
}

std::string HttpExchange::Answer(const std::function<std::string()>& render) {
  const auto& req = parser_->p.get();
  const bool head = req.method() == http::verb::head;
  if (head || req.method() == http::verb::get) {
    if (TargetPath(std::string_view(req.target().data(), req.target().size())) == "/metrics")
      return Reply("200 OK", kExpositionContentType, render(), head);
  }
  return Reply("404 Not Found", kNotFoundType, kNotFound, head);
}

}  // namespace platform::metrics
