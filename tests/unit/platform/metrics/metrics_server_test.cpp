// The endpoint that serves the exposition text, under normal use and abuse:
// address forms, GET and HEAD of /metrics only, malformed, huge, silent and
// trickling clients, slow clients holding every place, many scrapers at
// once, and stopping.
#include "platform/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/support/thread_count.h"

namespace {

using namespace std::chrono_literals;

TEST(MetricsServer, ListenAddressForms) {
  struct Case {
    const char* text;
    bool ok;
    int family;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", true, AF_INET},
      {":9464", true, AF_INET},
      {"localhost:0", true, AF_INET},
      {"[::1]:9464", true, AF_INET6},
      {"0.0.0.0:65535", true, AF_INET},
      {"127.0.0.1:65536", false, 0},
      {"127.0.0.1", false, 0},
      {"127.0.0.1:-1", false, 0},
      {"::1:9464", false, 0},
      {"host:9464", false, 0},
      {"127.0.0.1:9464 ", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    const platform::Result<platform::metrics::ListenAddr> a =
        platform::metrics::ParseListenAddr(c.text);
    EXPECT_EQ(a.Ok(), c.ok) << c.text << ": " << a.Error().Message();
    if (c.ok && a.Ok()) {
      EXPECT_EQ(a->addr.ss_family, c.family) << c.text;
    }
  }
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes or `limit` passes; returns what came.
std::string ReadAll(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string Exchange(uint16_t port, const std::string& request,
                     std::chrono::milliseconds limit = 5s) {
  const int fd = Connect(port);
  if (fd < 0) return "connect failed";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd, limit);
  ::close(fd);
  return out;
}

std::string Get(uint16_t port, const std::string& path = "/metrics") {
  return Exchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

// Scrapes `port`, which must answer 200; how long the scrape took.
std::chrono::steady_clock::duration TimedScrape(uint16_t port) {
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_THAT(Get(port), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  return std::chrono::steady_clock::now() - t0;
}

// `count` connections that send nothing.
std::vector<int> ConnectSilent(uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) fds.push_back(Connect(port));
  return fds;
}

// Whether the server closes `fd` within `limit`; `fd` is closed either way.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  bool closed = false;
  ReadAll(fd, limit, &closed);
  ::close(fd);
  return closed;
}

std::unique_ptr<platform::metrics::Server> StartServer(
    std::atomic<int>* renders, platform::metrics::ServerLimits limits = {}) {
  platform::Result<std::unique_ptr<platform::metrics::Server>> server =
      platform::metrics::Server::Start(
          "127.0.0.1:0",
          [renders] {
            ++*renders;
            return std::string("dbstress_workers_started 3\n");
          },
          limits);
  EXPECT_TRUE(server.Ok()) << server.Error().Message();
  return server.Ok() ? std::move(*server) : nullptr;
}

TEST(MetricsServer, ServesGetMetricsOnlyAnd404Otherwise) {
  std::atomic<int> renders{0};
  auto server = StartServer(&renders);
  ASSERT_TRUE(server);
  ASSERT_NE(server->Port(), 0);
  const std::string ok = Get(server->Port());
  EXPECT_THAT(ok, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ok,
              testing::HasSubstr("\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(ok, testing::EndsWith("\r\n\r\ndbstress_workers_started 3\n"));
  EXPECT_THAT(Get(server->Port(), "/metrics?x=1"), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  for (const std::string path : {"/", "/metrics/", "/Metrics", "/metricsx", "/debug/metrics"})
    EXPECT_THAT(Get(server->Port(), path), testing::StartsWith("HTTP/1.1 404 ")) << path;
  for (const std::string method : {"POST", "PUT", "DELETE", "OPTIONS"})
    EXPECT_THAT(
        Exchange(server->Port(), method + " /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n"),
        testing::StartsWith("HTTP/1.1 404 "))
        << method;
  EXPECT_EQ(renders.load(), 2);
}

// The head of a reply, without its Date line, and its body.
std::pair<std::string, std::string> HeadAndBody(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return {reply, ""};
  std::string head = reply.substr(0, end + 2);
  if (const size_t date = head.find("\r\nDate: "); date != std::string::npos)
    head.erase(date, head.find("\r\n", date + 2) - date);
  return {head, reply.substr(end + 4)};
}

TEST(MetricsServer, AbsoluteFormAndHeadAreServedAsHttp11Asks) {
  std::atomic<int> renders{0};
  auto server = StartServer(&renders);
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->Port());
  const auto [get_head, get_body] = HeadAndBody(Get(server->Port()));
  ASSERT_EQ(get_body, "dbstress_workers_started 3\n");
  struct Case {
    std::string request_line;
    const char* status;  // the start of the reply
    bool same_as_get;    // GET /metrics's head (and body, unless HEAD)
    bool body;
  };
  const Case cases[] = {
      {"GET http://127.0.0.1:" + port + "/metrics HTTP/1.1", "HTTP/1.1 200 OK", true, true},
      {"GET HTTP://other.example/metrics?x=1 HTTP/1.1", "HTTP/1.1 200 OK", true, true},
      {"GET https://127.0.0.1/metrics HTTP/1.0", "HTTP/1.1 200 OK", true, true},
      {"GET http://127.0.0.1:" + port + " HTTP/1.1", "HTTP/1.1 404 ", false, true},
      {"GET http://127.0.0.1/metrics/x HTTP/1.1", "HTTP/1.1 404 ", false, true},
      {"GET ftp://127.0.0.1/metrics HTTP/1.1", "HTTP/1.1 404 ", false, true},
      {"HEAD /metrics HTTP/1.1", "HTTP/1.1 200 OK", true, false},
      {"HEAD /metrics?x HTTP/1.0", "HTTP/1.1 200 OK", true, false},
      {"HEAD http://127.0.0.1/metrics HTTP/1.1", "HTTP/1.1 200 OK", true, false},
      {"HEAD /other HTTP/1.1", "HTTP/1.1 404 ", false, false},
  };
  for (const Case& c : cases) {
    const std::string reply =
        Exchange(server->Port(), c.request_line + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    const auto [head, body] = HeadAndBody(reply);
    EXPECT_THAT(head, testing::StartsWith(c.status)) << c.request_line;
    if (c.same_as_get) {
      EXPECT_EQ(head, get_head) << c.request_line;
    }
    if (c.body) {
      EXPECT_FALSE(body.empty()) << c.request_line;
      if (c.same_as_get) {
        EXPECT_EQ(body, get_body) << c.request_line;
      }
    } else {
      // The Content-Length of what GET would send, and no body.
      EXPECT_EQ(body, "") << c.request_line;
      EXPECT_THAT(head, testing::HasSubstr("\r\nContent-Length: ")) << c.request_line;
    }
  }
}

TEST(MetricsServer, MalformedAndHugeRequestsGetAnErrorAndAClose) {
  std::atomic<int> renders{0};
  auto server = StartServer(&renders, {.idle_timeout_s = 2});
  ASSERT_TRUE(server);
  const std::string garbage[] = {
      "GARBAGE\r\n\r\n",
      "GET /metrics HTTP/9.9\r\n\r\n",
      "GET /metrics HTTP/1.1\r\nContent-Length: nonsense\r\n\r\n",
      "GET " + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n",                 // huge line
      "GET /metrics HTTP/1.1\r\nX: " + std::string(4 << 20, 'b') + "\r\n\r\n",  // huge header
  };
  for (const std::string& req : garbage) {
    const auto t0 = std::chrono::steady_clock::now();
    const int fd = Connect(server->Port());
    ASSERT_GE(fd, 0);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    bool closed = false;
    const std::string reply = ReadAll(fd, 5s, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << req.substr(0, 40);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s) << req.substr(0, 40);
    if (!reply.empty()) {
      EXPECT_TRUE(reply.rfind("HTTP/1.1 4", 0) == 0 || reply.rfind("HTTP/1.1 5", 0) == 0)
          << reply.substr(0, 60);
    }
    EXPECT_THAT(reply, testing::Not(testing::HasSubstr("dbstress_workers_started")))
        << req.substr(0, 40);
    // The next scrape is served at once.
    EXPECT_THAT(Get(server->Port()), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(MetricsServer, SilentClientsAreDroppedAndDelayNoScrape) {
  std::atomic<int> renders{0};
  auto server = StartServer(&renders, {.connections = 16, .idle_timeout_s = 1});
  ASSERT_TRUE(server);
  // Silent clients, one half way through its request line.
  const std::vector<int> silent = ConnectSilent(server->Port(), 8);
  ::send(silent[0], "GET /met", 8, MSG_NOSIGNAL);
  for (int i = 0; i < 5; ++i) EXPECT_LT(TimedScrape(server->Port()), 200ms) << i;
  // Each is closed by the server once its idle time is up.
  for (int fd : silent) EXPECT_TRUE(ClosedWithin(fd, 4s));
}

const std::string kSlowRequest = "GET /metrics HTTP/1.1\r\nX-Slow: " + std::string(200, 'x');

// Clients that send `request` a byte at a time (over again), each from a
// thread of its own, until `Stop`; when the server closes one, it counts how
// long the connection lasted from its first byte and, if `reconnect`,
// connects again at once, as an attacker would.
class Tricklers {
 public:
  Tricklers(uint16_t port, size_t count, std::chrono::milliseconds every, bool reconnect,
            const std::string& request = kSlowRequest)
      : lived_(count) {
    for (size_t i = 0; i < count; ++i) {
      int fd = Connect(port);
      EXPECT_GE(fd, 0);
      threads_.emplace_back([this, port, fd, i, every, reconnect, request]() mutable {
        auto first = std::chrono::steady_clock::now();
        for (size_t k = 0; !stop_ && fd >= 0; k = (k + 1) % request.size()) {
          pollfd p{fd, POLLIN, 0};
          if (::send(fd, &request[k], 1, MSG_NOSIGNAL) == 1 &&
              !(::poll(&p, 1, static_cast<int>(every.count())) == 1 && PeerClosed(fd)))
            continue;
          lived_[i] = std::max(lived_[i], std::chrono::steady_clock::now() - first);
          ++closed_;
          ::close(fd);
          fd = reconnect ? Connect(port) : -1;
          first = std::chrono::steady_clock::now();
        }
        if (fd >= 0) ::close(fd);
      });
    }
  }
  ~Tricklers() { Stop(); }

  void Stop() {
    stop_ = true;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  // After Stop: how many connections the server closed, and the longest
  // that one of them lasted.
  int Closed() const { return closed_; }
  std::chrono::steady_clock::duration Longest() const {
    return *std::max_element(lived_.begin(), lived_.end());
  }

 private:
  static bool PeerClosed(int fd) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> closed_{0};
  std::vector<std::chrono::steady_clock::duration> lived_;
  std::vector<std::thread> threads_;
};

TEST(MetricsServer, ATrickledRequestIsCutAtTheHeadDeadline) {
  // Far within the idle timeout and the size cap, for ever: only the
  // deadline ends them, whatever the bytes (the empty lines that may come
  // before a request line too).
  for (const std::string& request : {kSlowRequest, std::string("\r\n")}) {
    SCOPED_TRACE(testing::PrintToString(request.substr(0, 20)));
    std::atomic<int> renders{0};
    auto server = StartServer(&renders, {.idle_timeout_s = 3, .head_timeout_s = 1});
    ASSERT_TRUE(server);
    Tricklers slow(server->Port(), 4, 100ms, /*reconnect=*/false, request);
    std::this_thread::sleep_for(2500ms);
    slow.Stop();
    EXPECT_EQ(slow.Closed(), 4);
    EXPECT_GE(slow.Longest(), 900ms);
    EXPECT_LT(slow.Longest(), 2000ms);
    EXPECT_EQ(renders.load(), 0);
    EXPECT_THAT(Get(server->Port()), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(MetricsServer, SlowClientsHoldingEveryPlaceKeepNoScrapeOut) {
  std::atomic<int> renders{0};
  // No timeout ends them while the test runs: only making room does.
  auto server = StartServer(
      &renders,
      {.connections = 8, .idle_timeout_s = 60, .head_timeout_s = 60, .evict_after_ms = 200});
  ASSERT_TRUE(server);
  // Twice as many as there are places, each connecting again as soon as it
  // is closed: those left over wait in the listen queue, ahead of the
  // scrapes.
  Tricklers slow(server->Port(), 16, 100ms, /*reconnect=*/true);
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 10; ++i) EXPECT_LT(TimedScrape(server->Port()), 1s) << i;
  slow.Stop();
  EXPECT_GE(slow.Closed(), 10);  // at least a place made for each scrape
}

TEST(MetricsServer, OnlyAConnectionPastItsGraceGivesItsPlaceUp) {
  std::atomic<int> renders{0};
  auto server = StartServer(&renders, {.connections = 1, .evict_after_ms = 600});
  ASSERT_TRUE(server);
  // A client that is still sending its request when another one comes
  // keeps its place for the grace, and is served.
  const int first = Connect(server->Port());
  ASSERT_GE(first, 0);
  ::send(first, "GET /met", 8, MSG_NOSIGNAL);
  std::string second_reply;
  std::thread second([&] { second_reply = Get(server->Port()); });
  std::this_thread::sleep_for(200ms);
  const std::string rest = "rics HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(first, rest.data(), rest.size(), MSG_NOSIGNAL);
  EXPECT_THAT(ReadAll(first, 3s), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  ::close(first);
  second.join();
  EXPECT_THAT(second_reply, testing::StartsWith("HTTP/1.1 200 OK\r\n"));

  // A silent one past its grace makes room for the next client.
  const int silent = Connect(server->Port());
  ASSERT_GE(silent, 0);
  std::this_thread::sleep_for(100ms);
  const auto took = TimedScrape(server->Port());
  EXPECT_GE(took, 400ms);  // it waited for the silent one's grace
  EXPECT_LT(took, 2s);     // and not for its idle timeout (5 s)
  EXPECT_TRUE(ClosedWithin(silent, 1s));
}

TEST(MetricsServer, ManyConcurrentScrapersAndConnectionsPastTheCap) {
  std::atomic<int> renders{0};
  auto server = StartServer(&renders, {.connections = 8, .idle_timeout_s = 2});
  ASSERT_TRUE(server);
  // 8 silent connections fill the cap: a further one waits, and is served
  // once the silent ones have timed out.
  const std::vector<int> silent = ConnectSilent(server->Port(), 8);
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(TimedScrape(server->Port()), 3500ms);
  for (int fd : silent) ::close(fd);
  std::this_thread::sleep_for(200ms);

  // Many scrapers at once, each several times on one kept-alive connection
  // or fresh ones: every one is answered in full.
  std::atomic<int> served{0};
  std::vector<std::thread> scrapers;
  for (int t = 0; t < 32; ++t)
    scrapers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        std::string reply;
        for (int attempt = 0; attempt < 50 && reply.find("200 OK") == std::string::npos;
             ++attempt) {
          reply = Get(server->Port());
          if (reply.find("200 OK") == std::string::npos) std::this_thread::sleep_for(10ms);
        }
        if (reply.find("\r\n\r\ndbstress_workers_started 3\n") != std::string::npos) ++served;
      }
    });
  for (auto& t : scrapers) t.join();
  EXPECT_EQ(served.load(), 320);
}

TEST(MetricsServer, StoppingClosesTheSocketAndOneThreadServes) {
  std::atomic<int> renders{0};
  const size_t before = testing_support::ProcessThreads();
  auto server = StartServer(&renders);
  ASSERT_TRUE(server);
  const uint16_t port = server->Port();
  const std::vector<int> fds = ConnectSilent(port, 20);
  EXPECT_THAT(Get(port), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(testing_support::ProcessThreads(), before + 1);
  for (int fd : fds) ::close(fd);
  server.reset();
  EXPECT_EQ(Connect(port), -1);
  // The port can be taken again at once.
  auto again = platform::metrics::Server::Start("127.0.0.1:" + std::to_string(port),
                                                [] { return std::string(); });
  EXPECT_TRUE(again.Ok()) << again.Error().Message();
  auto twice = platform::metrics::Server::Start("127.0.0.1:" + std::to_string(port),
                                                [] { return std::string(); });
  EXPECT_EQ(twice.Error().Message(), "cannot listen: Address already in use");
}

}  // namespace
