/*
 * Runs FerretDB as a child process for tests. Start chooses a temporary directory (tmpfs when
 * writable), free loopback ports and a command line, optionally with a user, a replica set name
 * and a self-signed TLS certificate. Spawn then forks, execs and polls until the ports accept
 * connections. If the child exits during start-up, Start tries again with a fresh directory and
 * ports, up to three attempts. Kill sends SIGKILL and reaps; Restart reuses args_, so ports and
 * data stay; the destructor kills and then removes the directory.
 */
#include "tests/unit/support/ferretdb_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace testing_support {
namespace {

// A completed connect to the loopback port means something listens there. The socket is closed
// either way.
bool Accepts(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string Tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  // Only the last 2000 characters are kept, enough for an error message. An unreadable log gives
  // an empty string.
  return s.size() > 2000 ? s.substr(s.size() - 2000) : s;
}

}  // namespace

std::string FerretDbBinary() { return FERRETDB_BIN; }

// Binding port 0 lets the kernel pick a free port, which is then read back. The socket is closed
// before the server binds, so the port may be taken in between, which is why Start retries.
// Returns 0 on failure.
uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int EstablishedConnections(uint16_t port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  char want[32];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "01") ++n;
  }
  return n;
}

std::unique_ptr<FerretDbServer> FerretDbServer::Start(const Options& options, std::string* why) {
  const std::string bin = FerretDbBinary();
  // The binary is checked before any directory is made, so a missing binary leaves nothing behind.
  if (access(bin.c_str(), X_OK) != 0) {
    *why = "FerretDB binary not found at " + bin + " (scripts/setup.sh builds it)";
    return nullptr;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::unique_ptr<FerretDbServer> server(new FerretDbServer);
    // Its SQLite data in memory (tmpfs) where the machine has it: on disk,
    // a burst of commits can wait on the disk long enough, while other
    // tests write much, for FerretDB to give up on its database lock.
    char tmpl[] = "/dev/shm/dbstress-ferretdb-XXXXXX";
    char disk_tmpl[] = "/tmp/dbstress-ferretdb-XXXXXX";
    char* dir_tmpl = access("/dev/shm", W_OK) == 0 ? tmpl : disk_tmpl;
    // mkdtemp fills in the XXXXXX of the chosen array in place, so dir_tmpl then holds the new
    // directory's path.
    if (!mkdtemp(dir_tmpl)) {
      *why = "cannot make a temporary directory";
      return nullptr;
    }
    server->dir_ = dir_tmpl;
    server->log_ = server->dir_ + "/ferretdb.log";
    server->port_ = FreePort();
    server->args_ = {
        bin,
        "--handler=sqlite",
        "--sqlite-url=file:" + server->dir_ + "/",
        "--state-dir=" + server->dir_,
        "--listen-addr=127.0.0.1:" + std::to_string(server->port_),
        "--debug-addr=-",
        "--telemetry=disable",
        "--log-level=error",
    };
    std::vector<std::string>& args = server->args_;
    if (!options.username.empty()) {
      args.push_back("--test-enable-new-auth=true");
      args.push_back("--setup-database=admin");
      args.push_back("--setup-username=" + options.username);
      args.push_back("--setup-password=" + options.password);
    }
    if (!options.repl_set_name.empty()) args.push_back("--repl-set-name=" + options.repl_set_name);
    if (options.tls) {
      const std::string cmd =
          "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
          " -addext subjectAltName=IP:127.0.0.1 -keyout " +
          server->dir_ + "/key.pem -out " + server->CaFile() + " >" + server->log_ + " 2>&1";
      // On failure the server object is destroyed, and its destructor removes the directory
      // already made.
      if (std::system(cmd.c_str()) != 0) {
        *why = "cannot make a TLS certificate with openssl: " + Tail(server->log_);
        return nullptr;
      }
      server->tls_port_ = FreePort();
      args.push_back("--listen-tls=127.0.0.1:" + std::to_string(server->tls_port_));
      args.push_back("--listen-tls-cert-file=" + server->CaFile());
      args.push_back("--listen-tls-key-file=" + server->dir_ + "/key.pem");
    }
    bool exited = false;
    // exited means the child died at start-up, so the loop builds a new server with new ports, and
    // the old object's directory is removed. A child still running but not listening ends the
    // attempts at once.
    if (server->Spawn(why, &exited)) return server;
    if (!exited) return nullptr;
    // Most likely a port was taken in the meantime: try other ones.
  }
  return nullptr;
}

bool FerretDbServer::Spawn(std::string* why, bool* exited) {
  std::vector<char*> argv;
  // argv points into args_, whose strings must stay unchanged until execv runs in the child.
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* log = log_.c_str();

  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    *why = "fork failed";
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died between fork and prctl, and then the death signal would never come,
    // so the child exits instead of running unowned.
    if (getppid() != parent) _exit(127);
    int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = pid;

  *exited = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG returns the pid only once the child has exited, and that call reaps it, hence pid_ =
    // -1.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      *exited = true;
      pid_ = -1;
      break;
    }
    // With TLS on, both ports must accept before the server counts as started.
    if (Accepts(port_) && (tls_port_ == 0 || Accepts(tls_port_))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *why = (*exited ? "FerretDB exited at start-up: " : "FerretDB did not start listening: ") +
         Tail(log_);
  return false;  // a server still running is killed by Kill or the destructor
}

void FerretDbServer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // The wait is retried when interrupted, so the killed child is always reaped.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool FerretDbServer::Restart(std::string* why) {
  Kill();
  bool exited = false;
  // Spawn reuses args_, so the server comes back on the same ports and directory. Whether the
  // child exited is not reported here.
  return Spawn(why, &exited);
}

FerretDbServer::~FerretDbServer() {
  Kill();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string FerretDbServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string FerretDbServer::Uri(const std::string& options) const {
  return "mongodb://" + Address() + "/" + (options.empty() ? "" : "?" + options);
}

int FerretDbServer::Connections() const { return EstablishedConnections(port_); }

}  // namespace testing_support
