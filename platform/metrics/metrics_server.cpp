#include "platform/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace platform::metrics {
namespace {

constexpr const char* kNotFound = "404 page not found\n";

Error SystemError(const char* op, int err) { return Error(std::string(op) + ": " + std::strerror(err)); }

}  // namespace

Result<ListenAddr> ParseListenAddr(std::string_view text) {
  ListenAddr parsed;
  ListenAddr* out = &parsed;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("the address must be host:port");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || port_text.size() > 5 || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port > 65535)
    return Error("the port must be a number from 0 to 65535");

  *out = ListenAddr{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1)
      return Error("the host in brackets is not an IPv6 address");
    out->len = sizeof(sockaddr_in6);
    return parsed;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&out->addr);
  a4->sin_family = AF_INET;
  a4->sin_port = htons(static_cast<uint16_t>(port));
  out->len = sizeof(sockaddr_in);
  if (host.empty()) {
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (host == "localhost") {
    a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else if (::inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) {
    return Error("the host must be an IPv4 address, an IPv6 address in brackets, localhost, or empty for "
                 "every interface");
  }
  return parsed;
}

struct Server::Impl {
  std::function<std::string()> render;
  MHD_Daemon* daemon = nullptr;

  ~Impl() {
    if (daemon) MHD_stop_daemon(daemon);  // also closes the listening socket
  }

  static MHD_Result Answer(void* cls, MHD_Connection* conn, const char* url, const char* method,
                           const char*, const char*, size_t*, void**) {
    auto* self = static_cast<Impl*>(cls);
    // Answered on the first call, before any body: a body is never read,
    // and the connection is closed after the reply when one was sent.
    MHD_Response* resp;
    unsigned status;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) == 0 && std::strcmp(url, "/metrics") == 0) {
      std::string body = self->render();
      resp = MHD_create_response_from_buffer(body.size(), body.data(), MHD_RESPMEM_MUST_COPY);
      if (!resp) return MHD_NO;
      MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, kExpositionContentType);
      status = MHD_HTTP_OK;
    } else {
      resp = MHD_create_response_from_buffer(std::strlen(kNotFound), const_cast<char*>(kNotFound),
                                             MHD_RESPMEM_PERSISTENT);
      if (!resp) return MHD_NO;
      MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
      status = MHD_HTTP_NOT_FOUND;
    }
    const MHD_Result r = MHD_queue_response(conn, status, resp);
    MHD_destroy_response(resp);
    return r;
  }
};

Server::Server(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Start(std::string_view listen_addr,
                                                        std::function<std::string()> render,
                                                        ServerLimits limits) {
  Result<ListenAddr> parsed = ParseListenAddr(listen_addr);
  if (!parsed.ok()) return parsed.error();
  const ListenAddr& addr = *parsed;

  const int fd = ::socket(addr.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.addr.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0 || ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("cannot listen", err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const uint16_t port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                          : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  auto impl = std::make_unique<Impl>();
  impl->render = std::move(render);
  const unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0);
  impl->daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, &Impl::Answer, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
      MHD_OPTION_CONNECTION_LIMIT, limits.connections,
      MHD_OPTION_CONNECTION_TIMEOUT, limits.idle_timeout_s,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, limits.request_bytes,
      MHD_OPTION_END);
  if (!impl->daemon) {
    const int err = errno;
    ::close(fd);
    return Error(std::string("the HTTP server did not start: ") + std::strerror(err));
  }
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

}  // namespace platform::metrics
