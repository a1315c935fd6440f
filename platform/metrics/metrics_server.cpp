// Every Asio handler here is started and run on the polling thread (the
// first accept is started before that thread exists), and Asio's queues are
// under a lock, so the memory fence Asio puts around each handler call adds
// nothing; ThreadSanitizer cannot follow fences either.
#define BOOST_ASIO_DISABLE_FENCED_BLOCK 1

#include "platform/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <exception>
#include <list>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/metrics/internal/http_exchange.h"

namespace platform::metrics {
namespace {

namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

// How much one read asks for.
constexpr size_t kReadChunk = 4096;

Error SystemError(const char* op, int err) {
  return Error(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

Result<ListenAddr> ParseListenAddr(std::string_view text) {
  ListenAddr parsed;
  ListenAddr* out = &parsed;
  const size_t colon = text.rfind(':');
  // The host goes to the system as a C string, which a NUL would cut.
  if (text.find('\0') != std::string_view::npos)
    return Error("the address contains a NUL character");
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

namespace {
class Connection;
}  // namespace

// The event loop, the listening socket, the count of open connections and
// those still reading their request head, all used on the polling thread
// only once it runs.
struct Server::Impl {
  Impl(std::function<std::string()> render_fn, ServerLimits lim)
      : render(std::move(render_fn)), limits(lim), acceptor(io), retry(io), room(io) {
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

  // Takes the next client when there is a place for it; else waits for one
  // (a connection that ends, or one that can be made to give its place up).
  void ArrangeAccept();
  void Accept();
  // A client waits and every place is taken: the oldest connection still
  // reading its head gives its place up once it has been at it for the
  // eviction grace.
  void MakeRoom();
  void Ended();

  std::function<std::string()> render;
  ServerLimits limits;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  Tcp::acceptor acceptor;
  asio::steady_timer retry;  // after a failed accept (out of descriptors, say)
  asio::steady_timer room;   // until the oldest reader has had its grace
  unsigned open = 0;
  bool accepting = false;  // an accept is pending
  bool watching = false;   // waiting for a client while every place is taken
  bool timing = false;     // `room` is set
  // The connections still reading their request head, oldest first. Each
  // removes itself when its head is done or it closes, so every entry is a
  // live connection.
  std::list<Connection*> reading;
  std::thread thread;
};

namespace {

// One client connection: reads the request line and headers, never the
// body, answers once and closes. Owned by its pending handlers.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& server, Tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        timer_(server.io),
        exchange_(server.limits.request_bytes),
        accepted_(Clock::now()) {}

  void Start() {
    server_.reading.push_back(this);
    place_ = std::prev(server_.reading.end());
    Touch();
    Read();
  }

  Clock::time_point Accepted() const { return accepted_; }

  // Closes the socket, stops the clock and frees the connection's place;
  // the pending handlers then end with an error and let go of it.
  void Close() {
    if (closed_) return;
    closed_ = true;
    LeaveReading();
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    server_.Ended();
  }

 private:
  // Restarts the idle clock: called on every bit of traffic. While the head
  // is read, the clock also stops at the head's deadline.
  void Touch() {
    Clock::time_point expiry = Clock::now() + std::chrono::seconds(server_.limits.idle_timeout_s);
    if (head_deadline_ && *head_deadline_ < expiry) expiry = *head_deadline_;
    timer_.expires_at(expiry);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      // A wait that was cancelled, or whose expiry a newer Touch moved on.
      if (ec || self->timer_.expiry() > Clock::now()) return;
      self->Close();
    });
  }

  void Read() {
    const size_t have = in_.size();
    in_.resize(have + kReadChunk);
    socket_.async_read_some(asio::buffer(in_.data() + have, kReadChunk),
                            [self = shared_from_this(), have](error_code ec, size_t n) {
                              self->in_.resize(have + n);
                              self->OnRead(ec);
                            });
  }

  void OnRead(error_code ec) {
    if (closed_) return;
    if (ec) return Close();  // the client went away or the read failed: nothing to answer
    // The head's deadline runs from the first byte, whatever it is: empty
    // lines before the request line are no exception.
    if (!head_deadline_ && !in_.empty())
      head_deadline_ = Clock::now() + std::chrono::seconds(server_.limits.head_timeout_s);
    std::optional<std::string> reply = exchange_.Take(in_, server_.render);
    in_.clear();
    if (!reply) {
      Touch();
      return Read();
    }
    LeaveReading();
    head_deadline_.reset();
    Touch();
    out_ = std::move(*reply);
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

  void LeaveReading() {
    if (!place_) return;
    server_.reading.erase(*place_);
    place_.reset();
  }

  Server::Impl& server_;
  Tcp::socket socket_;
  asio::steady_timer timer_;
  HttpExchange exchange_;
  const Clock::time_point accepted_;
  std::optional<Clock::time_point> head_deadline_;         // set by the first byte received
  std::optional<std::list<Connection*>::iterator> place_;  // in server_.reading
  std::string in_;                                         // the bytes of the latest read
  std::string out_;
  size_t sent_ = 0;
  bool closed_ = false;
};

}  // namespace

void Server::Impl::ArrangeAccept() {
  if (accepting) return;
  if (open < limits.connections) return Accept();
  // Every place is taken. Only a connection still reading its head can give
  // its place up; when every one is being answered, Ended comes soon.
  if (watching || timing || reading.empty()) return;
  watching = true;
  acceptor.async_wait(Tcp::acceptor::wait_read, [this](error_code ec) {
    watching = false;
    if (ec) return;  // stopping
    MakeRoom();
  });
}

void Server::Impl::MakeRoom() {
  if (open < limits.connections || reading.empty()) return ArrangeAccept();
  Connection* oldest = reading.front();
  const Clock::time_point due =
      oldest->Accepted() + std::chrono::milliseconds(limits.evict_after_ms);
  if (Clock::now() >= due) return oldest->Close();  // Ended then takes the client
  timing = true;
  room.expires_at(due);
  room.async_wait([this](error_code ec) {
    timing = false;
    if (!ec) ArrangeAccept();
  });
}

void Server::Impl::Accept() {
  accepting = true;
  acceptor.async_accept([this](error_code ec, Tcp::socket socket) {
    accepting = false;
    if (ec == asio::error::operation_aborted) return;  // stopping
    if (ec) {
      // Out of descriptors or memory: try again shortly rather than spin.
      accepting = true;
      retry.expires_after(std::chrono::milliseconds(100));
      retry.async_wait([this](error_code wait_ec) {
        accepting = false;
        if (!wait_ec) ArrangeAccept();
      });
      return;
    }
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    ++open;
    std::make_shared<Connection>(*this, std::move(socket))->Start();
    ArrangeAccept();
  });
}

void Server::Impl::Ended() {
  --open;
  ArrangeAccept();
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
    impl->ArrangeAccept();
    Impl* self = impl.get();
    impl->thread = std::thread([self] { self->io.run(); });
  } catch (const std::exception& e) {
    if (!impl || !impl->acceptor.is_open()) ::close(fd);
    return Error(std::string("the HTTP server did not start: ") + e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl), port));
}

}  // namespace platform::metrics
