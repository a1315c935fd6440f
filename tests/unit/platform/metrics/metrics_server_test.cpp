// The endpoint that serves the exposition text, under normal use and abuse:
// address forms, GET /metrics only, malformed, huge and silent clients,
// many scrapers at once, and stopping.
#include "platform/metrics/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  for (const std::string method : {"POST", "PUT", "DELETE", "HEAD", "OPTIONS"})
    EXPECT_THAT(
        Exchange(server->Port(), method + " /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                                          "Connection: close\r\n\r\n"),
        testing::StartsWith("HTTP/1.1 404 "))
        << method;
  EXPECT_EQ(renders.load(), 2);
}

TEST(MetricsServer, MalformedAndHugeRequestsGetAnErrorAndAClose) {
  std::atomic<int> renders{0};
  platform::metrics::ServerLimits limits;
  limits.idle_timeout_s = 2;
  auto server = StartServer(&renders, limits);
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
  platform::metrics::ServerLimits limits;
  limits.idle_timeout_s = 1;
  limits.connections = 16;
  auto server = StartServer(&renders, limits);
  ASSERT_TRUE(server);
  // Silent clients, one half way through its request line.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(Connect(server->Port()));
  ::send(silent[0], "GET /met", 8, MSG_NOSIGNAL);
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THAT(Get(server->Port()), testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 200ms);
  }
  // Each is closed by the server once its idle time is up.
  for (int fd : silent) {
    bool closed = false;
    ReadAll(fd, 4s, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
}

TEST(MetricsServer, ManyConcurrentScrapersAndConnectionsPastTheCap) {
  std::atomic<int> renders{0};
  platform::metrics::ServerLimits limits;
  limits.idle_timeout_s = 2;
  limits.connections = 8;
  auto server = StartServer(&renders, limits);
  ASSERT_TRUE(server);
  // 8 silent connections fill the cap: a further one waits, and is served
  // once the silent ones have timed out.
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) silent.push_back(Connect(server->Port()));
  std::this_thread::sleep_for(100ms);
  {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply = Get(server->Port());
    EXPECT_THAT(reply, testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3500ms);
  }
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
  std::vector<int> fds;
  for (int i = 0; i < 20; ++i) fds.push_back(Connect(port));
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
