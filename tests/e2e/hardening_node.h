// A daemon under test and the clients that hammer it: one node with its own
// identity, a fast PHP helper, and a raw HTTP/1.1 client over the Unix socket
// or over mutual TLS presenting the enrolled peer's certificate.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ha/json.h"
#include "ha/types.h"
#include "support/support.h"

namespace hardening {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers at once; a state.json beside it replaces the state answer, so a
// test can make answers as large as it needs.
inline constexpr std::string_view kFastHelper = R"PHP(<?php
$action = $argv[1] ?? '';
$dir = __DIR__;
if ($action === 'state') {
    $custom = @file_get_contents($dir . '/state.json');
    echo $custom !== false ? $custom : '{"config":{"samba":{"workgroup":"EXAMPLE"},"squidauth":null},"state":{"state":"applied","last_sync_at":"2025-03-01T14:05:09Z"}}';
} elseif ($action === 'apply') {
    $in = json_decode(stream_get_contents(STDIN), true);
    if (!is_array($in) || !array_key_exists('config', $in)) { fwrite(STDERR, "bad input"); exit(1); }
    echo '{"status":"applied","state":{"state":"applied","applied_at":"2025-03-01T14:05:09Z"}}';
} elseif ($action === 'diagnostics') {
    echo '{"helper":"fast"}';
} else {
    fwrite(STDERR, "unknown action");
    exit(2);
}
)PHP";

inline std::string talvo(const std::vector<std::string>& args, const std::string& config, const std::string& cwd) {
  testsupport::ProcOptions opts;
  opts.cwd = cwd;
  auto r = testsupport::runTalvo(args, config, opts);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return r.out;
}

// One node: its own directory (also the daemon's working directory, holding
// its installation record), identity, configuration and helper, plus the
// identity of the peer whose certificate it has enrolled.
class Node {
 public:
  Node() {
    testsupport::writeFile(dir_ / "installation.json", R"({"installation_id":"node-a"})");
    testsupport::writeFile(peerDir_ / "installation.json", R"({"installation_id":"node-b"})");
    talvo({"cert-init", "--dir", dir_ / "id", "--address", "127.0.0.1"}, dir_ / "init.json", dir_.path());
    talvo({"cert-init", "--dir", peerDir_ / "id", "--address", "127.0.0.1"}, peerDir_ / "init.json", peerDir_.path());
    testsupport::writeFile(dir_ / "helper.php", std::string(kFastHelper));
    port_ = testsupport::freePort();
    nonceFile = dir_ / "var/nonces.json";
    auditFile = dir_ / "log/audit.log";
  }
  ~Node() { stop(); }

  std::string path(const std::string& name) const { return dir_ / name; }
  std::string configPath() const { return dir_ / "ha.json"; }
  std::string socketPath() const { return dir_ / "run/ha.sock"; }
  std::string peerCert() const { return peerDir_ / "id/node.crt"; }
  std::string peerKey() const { return peerDir_ / "id/node.key"; }
  int port() const { return port_; }
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }

  void writeConfig() const {
    ha::json::Record r{
        {"listen_address", "127.0.0.1"},
        {"listen_port", ha::json::Value(static_cast<std::int64_t>(port_))},
        {"cert_file", dir_ / "id/node.crt"},
        {"key_file", dir_ / "id/node.key"},
        {"peer_cert_file", peerCert()},
        {"peer_address", "127.0.0.1:" + std::to_string(port_ + 1)},
        {"peer_fingerprint", ""},
        {"state_file", dir_ / "var/state.json"},
        {"nonce_file", nonceFile},
        {"audit_file", auditFile},
        {"socket_path", socketPath()},
        {"php_helper", dir_ / "helper.php"},
        {"allow_domain_change", false},
    };
    testsupport::writeFile(configPath(), *ha::json::encode(ha::json::Value(std::move(r)), {.indent = 2}) + "\n", 0600);
  }

  // Starts `serve` and waits until both listeners accept; `fresh` first
  // writes the test's configuration, otherwise the file is used as it is.
  void start(bool fresh = true) {
    if (fresh) writeConfig();
    testsupport::ProcOptions opts;
    opts.cwd = dir_.path();
    opts.env = {{"TALVO_HA_CONFIG", configPath()}};
    std::vector<std::string> argv = launcher;
    argv.insert(argv.end(), {testsupport::kTalvoBin, "serve"});
    daemon_ = std::make_unique<testsupport::Background>(argv, opts);
    bool up = testsupport::waitFor(
        [&] { return testsupport::canConnectUnix(socketPath()) && testsupport::canConnectTcp("127.0.0.1", port_); }, 15s);
    ASSERT_TRUE(up) << "daemon did not come up: " << daemon_->err();
  }
  void stop() { daemon_.reset(); }
  bool running() { return daemon_ && daemon_->running(); }
  std::string daemonErr() const { return daemon_ ? daemon_->err() : ""; }
  testsupport::Background& daemon() { return *daemon_; }

  std::string nonceFile;
  std::string auditFile;
  // Runs the daemon through another program (which execs it, keeping the pid).
  std::vector<std::string> launcher;

 private:
  testsupport::TempDir dir_;
  testsupport::TempDir peerDir_;
  int port_ = 0;
  std::unique_ptr<testsupport::Background> daemon_;
};

// ---- raw clients ---------------------------------------------------------

struct Response {
  int status = 0;
  std::string headers;  // lower-cased header block
  std::string body;
};

inline void setTimeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

inline int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline int dialTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Client context presenting the peer's certificate; the test does not judge
// the daemon's certificate (the pinning is another test's subject).
inline std::shared_ptr<SSL_CTX> clientContext(const std::string& cert, const std::string& key) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

// One connection, plain or TLS, with blocking I/O bounded by socket time-outs.
class Conn {
 public:
  // A call on a socket with a time-out is not restarted after a signal: it
  // fails with EINTR even for one the process ignores, such as a SIGCHLD that
  // comes while another thread has signals blocked to start a child. That is
  // not the daemon's doing, so the call is made again.
  static bool interrupted(SSL* ssl, int ret) {
    const int err = errno;
    const int why = SSL_get_error(ssl, ret);
    if (err != EINTR || (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE)) return false;
    ERR_clear_error();
    return true;
  }

  static std::optional<Conn> unix(const std::string& path, std::chrono::milliseconds timeout = 30s) {
    int fd = dialUnix(path);
    if (fd < 0) return std::nullopt;
    setTimeouts(fd, timeout);
    return Conn(fd, nullptr);
  }
  static std::optional<Conn> tls(int port, SSL_CTX* ctx, std::chrono::milliseconds timeout = 30s) {
    int fd = dialTcp(port);
    if (fd < 0) return std::nullopt;
    setTimeouts(fd, timeout);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    int rc;
    while ((rc = SSL_connect(ssl)) != 1 && interrupted(ssl, rc)) {
    }
    if (rc != 1) {
      SSL_free(ssl);
      ::close(fd);
      ERR_clear_error();
      return std::nullopt;
    }
    return Conn(fd, ssl);
  }
  Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), ssl_(std::exchange(o.ssl_, nullptr)) {}
  Conn& operator=(Conn&& o) noexcept {
    std::swap(fd_, o.fd_);
    std::swap(ssl_, o.ssl_);
    return *this;
  }
  ~Conn() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    ERR_clear_error();
  }
  int fd() const { return fd_; }
  // Why the last send or TLS read failed, for a test's message.
  const std::string& failure() const { return failure_; }

  bool send(std::string_view data) {
    while (!data.empty()) {
      long n = ssl_ ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                    : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (ssl_ ? n <= 0 && interrupted(ssl_, static_cast<int>(n)) : n < 0 && errno == EINTR) continue;
      if (n <= 0) return noteFailure("send", static_cast<int>(n));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // 0 at end of stream, -1 on error or time-out.
  long recv(char* buf, std::size_t len) {
    if (!ssl_) {
      long n;
      do n = ::recv(fd_, buf, len, 0);
      while (n < 0 && errno == EINTR);
      if (n < 0) noteFailure("read", -1);
      return n;
    }
    int n;
    while ((n = SSL_read(ssl_, buf, static_cast<int>(len))) <= 0 && interrupted(ssl_, n)) {
    }
    if (n > 0) return n;
    if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) return 0;
    noteFailure("read", n);
    return -1;
  }

  // Reads one response (Content-Length framed, or up to the end of the stream).
  std::optional<Response> read() {
    std::string data = std::exchange(pending_, {});
    std::size_t headerEnd;
    char buf[16384];
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      long n = recv(buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      data.append(buf, static_cast<std::size_t>(n));
    }
    Response r;
    if (data.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
    r.status = std::atoi(data.c_str() + 9);
    r.headers = data.substr(0, headerEnd + 2);
    for (char& c : r.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string body = data.substr(headerEnd + 4);
    auto cl = r.headers.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      std::size_t want = std::stoul(r.headers.substr(cl + 17));
      while (body.size() < want) {
        long n = recv(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        body.append(buf, static_cast<std::size_t>(n));
      }
      pending_ = body.substr(want);
      body.resize(want);
    } else {
      for (long n; (n = recv(buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
    }
    r.body = std::move(body);
    return r;
  }

  std::optional<Response> exchange(std::string_view request) {
    if (!send(request)) return std::nullopt;
    return read();
  }

  // True when the peer closed the connection (or reset it) within `limit`.
  bool closedWithin(std::chrono::milliseconds limit) {
    auto until = Clock::now() + limit;
    char buf[4096];
    while (Clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
      if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
      long n = ssl_ ? recv(buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  Conn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  bool noteFailure(std::string_view call, int ret) {
    const int err = errno;
    failure_ = std::string(call) + ": " + std::strerror(err);
    if (ssl_) failure_ += ", TLS error " + std::to_string(SSL_get_error(ssl_, ret));
    ERR_clear_error();
    errno = err;  // still the caller's to look at
    return false;
  }
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string pending_;
  std::string failure_;
};

inline std::string get(std::string_view path, bool keepAlive = false) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: talvo-ha\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

inline std::string post(std::string_view path, std::string_view body, bool keepAlive = false) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: talvo-ha\r\nContent-Type: application/json\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// A fresh, valid apply request from the peer with the given nonce.
inline std::string applyBody(const std::string& nonce, const std::string& nodeID = "node-b") {
  ha::Request req = ha::newRequest();
  req.nodeID = nodeID;
  req.sentAt = ha::formatTime(std::chrono::system_clock::now());
  req.nonce = nonce;
  req.config.samba = ha::json::Object{{"workgroup", ha::json::Value("EXAMPLE")}};
  req.digest = *ha::digest(req.config);
  return *ha::encodeRequest(req);
}

// That request posted to the node's Unix socket; empty when it cannot connect.
inline std::optional<Response> postApply(Node& node, const std::string& nonce) {
  auto c = Conn::unix(node.socketPath());
  if (!c) return std::nullopt;
  return c->exchange(post("/v1/apply", applyBody(nonce)));
}

inline std::string randomNonce(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (char& c : s) c = kHex[rng() % 16];
  return s;
}

// Why an answer is not what the endpoint promises, or "" when it is.
inline std::string malformed(const Response& r, std::string_view endpoint) {
  if (r.headers.find("\r\ncontent-type: application/json") == std::string::npos) return "content type";
  if (r.headers.find("\r\ncache-control: no-store") == std::string::npos) return "cache control";
  if (r.body.empty() || r.body.back() != '\n') return "no final line feed";
  auto v = ha::json::parse(r.body);
  if (!v || !v->isObject()) return "body is not a JSON object: " + r.body;
  auto str = [&](const char* k) { return ha::stringValue(&v->asObject(), k); };
  if (endpoint == "health") return r.status == 200 && str("status") == "ok" && str("node_id") == "node-a" ? "" : r.body;
  if (endpoint == "diagnostics")
    return r.status == 200 && v->find("diagnostics") && str("node_id") == "node-a" ? "" : r.body;
  if (endpoint == "state")
    return r.status == 200 && str("status") == "ok" && str("digest").size() == 71 ? "" : r.body;
  if (endpoint == "apply") return r.status == 200 && str("status") == "applied" ? "" : r.body;
  return "unknown endpoint";
}

// Descriptors the process holds, where the system shows them; -1 elsewhere.
inline int openDescriptors(pid_t pid) {
  auto r = testsupport::runProcess({"/bin/sh", "-c", "ls /proc/" + std::to_string(pid) + "/fd 2>/dev/null | wc -l"});
  int n = std::atoi(r.out.c_str());
  return n > 0 ? n : -1;
}

// Resident memory in KiB, from /proc where there is one, else from ps.
inline long residentKiB(pid_t pid) {
  std::string status = testsupport::readFile("/proc/" + std::to_string(pid) + "/status");
  if (auto at = status.find("VmRSS:"); at != std::string::npos) return std::atol(status.c_str() + at + 6);
  auto r = testsupport::runProcess({"/bin/sh", "-c", "ps -o rss= -p " + std::to_string(pid)});
  return std::atol(r.out.c_str());
}

}  // namespace hardening
