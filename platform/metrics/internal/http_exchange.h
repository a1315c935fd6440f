// One exchange of the metrics endpoint, from the bytes a client sends to the
// whole reply, without sockets or clocks: the request line and headers are
// parsed (Boost.Beast's request parser), never a body, and the reply is
// made once the head is complete or refused. GET and HEAD of /metrics (in
// origin form or absolute form, with any query) are answered with the
// exposition, HEAD without its body; every other request gets 404, and a
// malformed or oversized head an error reply. Every reply ends its
// connection ("Connection: close").
//
// An HttpExchange is used by one thread at a time; it owns its buffers.
#pragma once

#ifndef DBSTRESS_METRICS_INTERNAL
#error \
    "platform/metrics/internal/http_exchange.h is internal to platform/metrics; outside it use platform/metrics/metrics_server.h"
#endif

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::metrics {

// The path a request target names: origin form ("/metrics?x") or absolute
// form ("http://host:port/metrics?x", any letter case in the scheme) up to
// the query, with %XX escapes decoded (an escape that is not two hex digits
// stays as it is). An absolute form without a path names "/".
std::string TargetPath(std::string_view target);

class HttpExchange {
 public:
  // `request_bytes` caps the request line and headers together, the empty
  // lines before the request line included.
  explicit HttpExchange(size_t request_bytes);
  ~HttpExchange();
  HttpExchange(const HttpExchange&) = delete;
  HttpExchange& operator=(const HttpExchange&) = delete;

  // Takes the next bytes the client sent. Empty while the head is not
  // complete; once it is, or once it is refused, the whole reply to send
  // (`render` gives the exposition, called only for /metrics). After a reply
  // it takes nothing more and returns empty.
  std::optional<std::string> Take(std::string_view bytes,
                                  const std::function<std::string()>& render);

  // Whether the reply has been made.
  bool Answered() const { return answered_; }

 private:
  struct Parser;
  std::string Answer(const std::function<std::string()>& render);

  std::unique_ptr<Parser> parser_;
  size_t limit_;
  std::string pending_;  // received and not yet taken by the parser
  size_t received_ = 0;  // bytes received in all
  size_t taken_ = 0;     // bytes the parser has taken: the request line and headers so far
  bool answered_ = false;
};

}  // namespace platform::metrics
