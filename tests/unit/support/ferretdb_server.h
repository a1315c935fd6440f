// A FerretDB server for the in-process tests: SQLite in a temporary
// directory, listening on a free port of 127.0.0.1, killed and reaped (and
// its directory removed) when the object goes away. FerretDB also dies with
// the test process, so a crashed test leaves no server behind.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class FerretDbServer {
 public:
  struct Options {
    // With a user, authentication is on and the user is made at start-up in
    // "admin" (it may use SCRAM-SHA-1 and SCRAM-SHA-256).
    std::string username;
    std::string password;
    // Non-empty: the server reports itself as the primary of this replica set.
    std::string repl_set_name;
    // Also listen for TLS, on tls_port(), with a self-signed certificate for
    // 127.0.0.1 made at start-up (its file: ca_file()).
    bool tls = false;
  };

  // Starts a server and waits until it accepts connections. On failure
  // returns null and says why in `*why` (the binary missing included).
  static std::unique_ptr<FerretDbServer> Start(const Options& options, std::string* why);

  ~FerretDbServer();
  FerretDbServer(const FerretDbServer&) = delete;
  FerretDbServer& operator=(const FerretDbServer&) = delete;

  uint16_t Port() const { return port_; }
  uint16_t TlsPort() const { return tls_port_; }
  // The certificate that TLS clients must trust.
  std::string CaFile() const { return dir_ + "/cert.pem"; }
  // "127.0.0.1:<port>"
  std::string Address() const;
  // "mongodb://127.0.0.1:<port>/" followed by `options` (without "?").
  std::string Uri(const std::string& options = "") const;
  // Kills the server and starts it again on the same ports and data, which
  // drops every connection it had. Waits until it accepts connections.
  bool Restart(std::string* why);

  // Client connections the server has open now (established TCP
  // connections to its port, read from /proc/net/tcp).
  int Connections() const;

 private:
  FerretDbServer() = default;
  bool Spawn(std::string* why, bool* exited);
  void Kill();

  std::vector<std::string> args_;
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
  std::string dir_;
};

// The path of the FerretDB binary the tests use.
std::string FerretDbBinary();

// A port of 127.0.0.1 on which nobody listens right now.
uint16_t FreePort();

// Established TCP connections whose local end is 127.0.0.1:`port`.
int EstablishedConnections(uint16_t port);

}  // namespace testing_support
