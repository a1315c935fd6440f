// The metrics endpoint: an HTTP server on one listening address that
// answers GET and HEAD of /metrics with the text a render function gives, in
// the Prometheus text exposition format, and 404 to everything else
// (platform/metrics/internal/http_exchange.h has the request rules).
//
// It runs on Boost.Asio (one event loop on epoll, on one thread of its own)
// with Boost.Beast's request parser, header-only code that needs no shared
// library and no TLS stack, so a run without the endpoint maps nothing for
// it. A slow or silent client holds a connection, never a thread, and never
// delays another scrape. Each connection is bounded:
//   * an idle timeout: a client that sends nothing, or stops half way, is
//     dropped;
//   * a head deadline: the whole request line and headers must have come
//     within it from the first byte the client sends (an empty line before
//     the request line too), however the bytes trickle in;
//   * a size cap for the request line and headers (a larger or malformed
//     request gets an error reply and the connection is closed).
// And there is a cap on connections at once. When every place is taken and
// a further client waits, the connection that has been reading its request
// head the longest gives its place up (it is closed), once it has been at
// it for the eviction grace: so clients that hold their places by sending
// slowly cannot keep a scrape out, while a client that sends its request
// at once is never dropped for a newer one. When every connection is past
// its head (being answered), further clients wait in the listen queue
// until one ends. A request body is never read, and each reply ends its
// connection. The render function runs on the polling thread.
//
// The Server owns its thread and socket; destroying it stops both. Start
// and the destructor are for one thread; the rest may be called from any.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::metrics {

struct ServerLimits {
  unsigned connections = 128;                // at once; more wait to be accepted
  unsigned idle_timeout_s = 5;               // without any traffic from the client
  unsigned head_timeout_s = 10;              // for the whole request head, from the first byte
  unsigned evict_after_ms = 500;             // reading its head this long, a connection makes room
  size_t request_bytes = size_t{16} * 1024;  // request line and headers
};

// The endpoint address "host:port": host an IPv4 address, a bracketed IPv6
// address, "localhost" (127.0.0.1) or empty (every IPv4 interface); port a
// decimal number from 0 to 65535 (0: one the system picks).
struct ListenAddr {
  sockaddr_storage addr{};
  socklen_t len = 0;
};
Result<ListenAddr> ParseListenAddr(std::string_view text);

class Server {
 public:
  // Binds and listens on `listen_addr`, then serves from its own thread. On
  // failure: no server, and the error gives the reason (without the
  // address, which the caller names).
  static Result<std::unique_ptr<Server>> Start(std::string_view listen_addr,
                                               std::function<std::string()> render,
                                               ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port it listens on (the chosen one when 0 was asked for).
  uint16_t Port() const { return port_; }

  struct Impl;

 private:
  Server(std::unique_ptr<Impl> impl, uint16_t port);
  std::unique_ptr<Impl> impl_;
  uint16_t port_;
};

}  // namespace platform::metrics
