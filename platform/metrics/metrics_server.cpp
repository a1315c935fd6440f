// Every Asio handler here is started and run on the polling thread (the
// first accept is started before that thread exists), and Asio's queues are
// under a lock, so the memory fence Asio puts around each handler call adds
// nothing; ThreadSanitizer cannot follow fences either.
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1

#include "platform/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
// GCC under AddressSanitizer takes the parser's optional content length
// for uninitialized where it is not (clang has no such warning).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <thread>

namespace platform::metrics {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Tcp = asio::ip::tcp;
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

// How much one read asks for.
constexpr size_t kReadChunk = 4096;

Error SystemError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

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
// request was HEAD.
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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target: up to the query, with %XX escapes decoded
// (an escape that is not two hex digits stays as it is).
std::string TargetPath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi, lo;
    if (target[i] == '%' && i + 2 < target.size() && (hi = HexDigit(target[i + 1])) >= 0 &&
        (lo = HexDigit(target[i + 2])) >= 0) {
      path.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      path.push_back(target[i]);
    }
  }
  return path;
}

}  // namespace

Result<ListenAddr> ParseListenAddr(std::string_view text) {
  ListenAddr parsed;
  ListenAddr* out = &parsed;
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error("the address must be host:port");
  std::string host(text.substr(0, colon));
  const std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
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
    return Error(
        "the host must be an IPv4 address, an IPv6 address in brackets, localhost, or empty for "
        "every interface");
  }
  return parsed;
}

// The event loop, the listening socket and the count of open connections,
// all used on the polling thread only once it runs.
struct Server::Impl {
  Impl(std::function<std::string()> render_fn, ServerLimits lim)
      : render(std::move(render_fn)), limits(lim), acceptor(io), retry(io) {
    if (limits.connections == 0) limits.connections = 1;
  }
  ~Impl() {
    io.stop();
    if (thread.joinable()) thread.join();
    error_code ignored;
    acceptor.close(ignored);
    // The connections still open go with the handlers that hold them, when
    // the event loop is destroyed after this.
  }

  void Accept();
  void Ended();

  std::function<std::string()> render;
  ServerLimits limits;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Tcp::acceptor acceptor;
  asio::steady_timer retry;  // after a failed accept (out of descriptors, say)
  unsigned open = 0;
  bool paused = false;  // not accepting: `open` is at the cap
  std::thread thread;
};

namespace {

// One client connection: reads the request line and headers, never the
// body, answers once and closes. Owned by its pending handlers.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Tcp::socket socket)
      : server_(server), socket_(std::move(socket)), timer_(server.io) {
    parser_.header_limit(static_cast<std::uint32_t>(server.limits.request_bytes));
    // The body is never read, whatever its length. (No limit is the highest
    // one: in Boost 1.74 an empty limit compares below every length.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  void Start() {
    Touch();
    Read();
  }

 private:
  // Restarts the idle clock: called on every bit of traffic.
  void Touch() {
    timer_.expires_after(std::chrono::seconds(server_.limits.idle_timeout_s));
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // A wait that was cancelled, or whose expiry a newer Touch moved on.
      if (ec || self->timer_.expiry() > asio::steady_timer::clock_type::now()) return;
      self->Close();
    });
  }

  void Read() {
    const size_t have = in_.size();
    in_.resize(have + kReadChunk);
    socket_.async_read_some(asio::buffer(in_.data() + have, kReadChunk),
                            [self = shared_from_this(), have](error_code ec, size_t n) {
                              self->in_.resize(have + n);
                              self->OnRead(ec, n);
                            });
  }

  void OnRead(error_code ec, size_t n) {
    if (closed_) return;
    if (ec) return Close();  // the client went away or the read failed: nothing to answer
    received_ += n;
    Touch();
    if (taken_ == 0) {
      // Empty lines before the request line are skipped, as HTTP/1.1 asks;
      // they count towards the size cap all the same.
      const size_t lead = in_.find_first_not_of("\r\n");
      in_.erase(0, lead == std::string::npos ? in_.size() : lead);
    }
    error_code perr;
    while (!in_.empty() && !parser_.is_header_done()) {
      const size_t used = parser_.put(asio::buffer(in_.data(), in_.size()), perr);
      in_.erase(0, used);
      taken_ += used;
      if (perr || used == 0) break;
    }
    if (perr == http::error::need_more) perr = {};
    const size_t limit = server_.limits.request_bytes;
    // The parser holds the start line and the fields to the limit each; the
    // cap is on both together, so it is counted here as well.
    const bool too_big = perr == http::error::header_limit ||
                         (parser_.is_header_done() ? taken_ > limit : received_ > limit);
    if (too_big) {
      // Nothing taken yet: still in the request line.
      return Send(Reply(taken_ == 0 ? "414 URI Too Long" : "431 Request Header Fields Too Large",
                        nullptr, kTooBig));
    }
    if (perr == http::error::bad_version)
      return Send(Reply("505 HTTP Version Not Supported", nullptr, kBadVersion));
    if (perr == http::error::bad_content_length)
      return Send(Reply("400 Bad Request", nullptr, kBadLength));
    if (perr) return Send(Reply("400 Bad Request", nullptr, kMalformed));
    if (!parser_.is_header_done()) return Read();
    Answer();
  }

  void Answer() {
    const auto& req = parser_.get();
    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() == http::verb::get && TargetPath(target) == "/metrics") {
      const std::string body = server_.render();
      return Send(Reply("200 OK", kExpositionContentType, body));
    }
    Send(Reply("404 Not Found", kNotFoundType, kNotFound, req.method() == http::verb::head));
  }

  void Send(std::string reply) {
    out_ = std::move(reply);
    sent_ = 0;
    Write();
  }

  void Write() {
    socket_.async_write_some(asio::buffer(out_.data() + sent_, out_.size() - sent_),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (self->closed_) return;
                               if (ec) return self->Close();
                               self->sent_ += n;
                               self->Touch();
                               if (self->sent_ < self->out_.size()) return self->Write();
                               error_code ignored;
                               self->socket_.shutdown(Tcp::socket::shutdown_send, ignored);
                               self->Close();
                             });
  }

  // Closes the socket, stops the clock and frees the connection's place;
  // the pending handlers then end with an error and let go of it.
  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    server_.Ended();
  }

  Server::Impl& server_;
  Tcp::socket socket_;
  asio::steady_timer timer_;
  http::request_parser<http::empty_body> parser_;
  std::string in_;       // received and not yet taken by the parser
  size_t received_ = 0;  // bytes received in all
  size_t taken_ = 0;     // bytes the parser has taken: the request line and headers so far
  std::string out_;
  size_t sent_ = 0;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;  // stopping
    if (ec) {
      // Out of descriptors or memory: try again shortly rather than spin.
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code wait_ec) {
        if (!wait_ec) Accept();
      });
      return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    ++open;
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    if (open < limits.connections) {
      Accept();
    } else {
      paused = true;  // further clients wait in the listen queue
    }
  });
}

void Server::Impl::Ended() {
  --open;
  if (paused && open < limits.connections) {
    paused = false;
    Accept();
  }
}

Server::Server(std::unique_ptr<Impl> impl, uint16_t port) : impl_(std::move(impl)), port_(port) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Start(std::string_view listen_addr,
                                              std::function<std::string()> render,
                                              ServerLimits limits) {
  Result<ListenAddr> parsed = ParseListenAddr(listen_addr);
  if (!parsed.Ok()) return parsed.Error();
  const ListenAddr& addr = *parsed;

  const int fd = ::socket(addr.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SystemError("socket", errno);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (addr.addr.ss_family == AF_INET6)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0 ||
      ::listen(fd, 64) != 0) {
    const int err = errno;
    ::close(fd);
    return SystemError("cannot listen", err);
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const uint16_t port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  // Asio reports a failure to set up its event loop or thread by throwing;
  // here it becomes the error value.
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>(std::move(render), limits);
    error_code ec;
    impl->acceptor.assign(bound.ss_family == AF_INET6 ? Tcp::v6() : Tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return Error("the HTTP server did not start: " + ec.message());
    }
    impl->Accept();
    Impl* self = impl.get();
    impl->thread = std::thread([self] { self->io.run(); });
  } catch (const std::exception& e) {
    if (!impl || !impl->acceptor.is_open()) ::close(fd);
    return Error(std::string("the HTTP server did not start: ") + e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

}  // namespace platform::metrics
