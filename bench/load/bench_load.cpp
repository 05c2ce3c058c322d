// Load client for a mutual-TLS HTTP/1.1 endpoint: kept-alive request rate,
// full-handshake rate, and a mode that holds many idle connections open so
// that the server's memory can be read while they exist.
//
//   bench_load rps        --host H --port P --cert C --key K --ca A [--connections N] [--seconds S] [--path P]
//   bench_load handshakes --host H --port P --cert C --key K --ca A [--connections N] [--seconds S] [--path P]
//   bench_load hold       --host H --port P --cert C --key K --ca A [--connections N] [--seconds S] [--path P]
//
// One line goes to standard output: "<mode> <rate per second> ok=<n> errors=<n>", or for
// hold "ready <n>" once every connection has answered one request.
//
// Blocking sockets, one thread per connection: the server under test runs one
// thread, so a client with a thread per connection on the other cores is not
// what limits the figures.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ha/ossl.h"

namespace {

using Clock = std::chrono::steady_clock;
using ha::ossl::SslCtxPtr;
using ha::ossl::SslPtr;

// Bounds what one answer may hold, so a misbehaving server cannot grow us.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

struct Options {
  std::string mode;
  std::string host = "127.0.0.1";
  std::string port;
  std::string cert, key, ca;
  std::string path = "/v1/health";
  int connections = 16;
  double seconds = 10;
};

void die(const char* what) {
  std::fprintf(stderr, "bench_load: %s\n", what);
  std::exit(2);
}

std::optional<Options> parseOptions(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Options o;
  o.mode = argv[1];
  std::map<std::string_view, std::string*> texts{{"--host", &o.host}, {"--port", &o.port}, {"--cert", &o.cert},
                                                 {"--key", &o.key},   {"--ca", &o.ca},     {"--path", &o.path}};
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string_view name = argv[i];
    std::string value = argv[i + 1];
    if (auto it = texts.find(name); it != texts.end()) {
      *it->second = value;
    } else if (name == "--connections") {
      o.connections = std::atoi(value.c_str());
    } else if (name == "--seconds") {
      o.seconds = std::atof(value.c_str());
    } else {
      return std::nullopt;
    }
  }
  if (o.port.empty() || o.cert.empty() || o.key.empty() || o.ca.empty() || o.connections < 1 || o.seconds <= 0)
    return std::nullopt;
  return o;
}

// Full handshakes only: no cache and no tickets, so every connection pays for
// key exchange, signatures and certificate verification on both sides.
SslCtxPtr clientContext(const Options& o) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) die("cannot create TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), o.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx.get(), o.key.c_str(), SSL_FILETYPE_PEM) != 1)
    die("cannot load client certificate or key");
  if (SSL_CTX_load_verify_locations(ctx.get(), o.ca.c_str(), nullptr) != 1) die("cannot load trust anchor");
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  return ctx;
}

struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

Target resolve(const Options& o) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(o.host.c_str(), o.port.c_str(), &hints, &res) != 0 || res == nullptr) die("cannot resolve host");
  Target t;
  std::memcpy(&t.addr, res->ai_addr, res->ai_addrlen);
  t.len = static_cast<socklen_t>(res->ai_addrlen);
  freeaddrinfo(res);
  return t;
}

class Connection {
 public:
  Connection(SSL_CTX* ctx, const Target& target) {
    fd_ = ::socket(target.addr.ss_family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&target.addr), target.len) != 0) return;
    ssl_.reset(SSL_new(ctx));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) return;
    ok_ = SSL_connect(ssl_.get()) == 1;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    ssl_.reset();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }

  // One request and its whole answer; false on any transport or protocol fault
  // or a status other than 200.
  bool exchange(const std::string& request) {
    if (!ok_) return false;
    if (SSL_write(ssl_.get(), request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
      return fail();
    return readAnswer();
  }

  // After a "Connection: close" answer: waits for the server to close, so that
  // the server, not the client, holds the closed connection's TIME_WAIT.
  void drain() {
    char buf[512];
    while (ok_ && SSL_read(ssl_.get(), buf, sizeof buf) > 0) {
    }
    ERR_clear_error();
  }

 private:
  bool fail() {
    ok_ = false;
    ERR_clear_error();
    return false;
  }

  bool fill() {
    if (buf_.size() >= kMaxAnswerBytes) return false;
    char chunk[4096];
    int n = SSL_read(ssl_.get(), chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }

  bool readAnswer() {
    std::size_t headerEnd;
    while ((headerEnd = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return fail();
    std::string_view header(buf_.data(), headerEnd);
    bool good = header.starts_with("HTTP/1.1 200 ");
    std::size_t length = 0;
    if (auto at = findHeader(header, "content-length:"); at != std::string_view::npos) {
      std::string_view v = header.substr(at);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      std::from_chars(v.data(), v.data() + v.size(), length);
    } else {
      return fail();  // neither server under test chunks a small static answer
    }
    std::size_t total = headerEnd + 4 + length;
    if (total > kMaxAnswerBytes) return fail();
    while (buf_.size() < total)
      if (!fill()) return fail();
    buf_.erase(0, total);
    return good;
  }

  static std::size_t findHeader(std::string_view header, std::string_view lowerName) {
    for (std::size_t line = header.find("\r\n"); line != std::string_view::npos; line = header.find("\r\n", line + 2)) {
      std::string_view rest = header.substr(line + 2);
      if (rest.size() < lowerName.size()) break;
      bool same = true;
      for (std::size_t i = 0; i < lowerName.size() && same; ++i)
        same = static_cast<char>(std::tolower(static_cast<unsigned char>(rest[i]))) == lowerName[i];
      if (same) return line + 2 + lowerName.size();
    }
    return std::string_view::npos;
  }

  int fd_ = -1;
  SslPtr ssl_;
  bool ok_ = false;
  std::string buf_;
};

std::string requestFor(const Options& o, bool keepAlive) {
  return "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + "\r\nUser-Agent: bench_load\r\n" +
         (keepAlive ? "" : "Connection: close\r\n") + "\r\n";
}

struct Counts {
  std::atomic<long> ok{0};
  std::atomic<long> errors{0};
};

void report(const char* mode, const Counts& c, Clock::duration elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  std::printf("%s %.0f ok=%ld errors=%ld\n", mode, static_cast<double>(c.ok) / secs, c.ok.load(), c.errors.load());
}

// Every connection is opened before the clock starts: the rate is that of
// requests alone, with no handshake inside the measured window.
int runRps(const Options& o, SSL_CTX* ctx, const Target& target) {
  std::string request = requestFor(o, true);
  Counts counts;
  std::atomic<bool> stop{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < o.connections; ++i)
    workers.emplace_back([&] {
      Connection conn(ctx, target);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      if (!conn.ok()) {
        counts.errors.fetch_add(1);
        return;
      }
      long ok = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!conn.exchange(request)) {
          counts.errors.fetch_add(1);
          break;
        }
        ++ok;
      }
      counts.ok.fetch_add(ok);
    });
  while (ready.load() < o.connections) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  auto elapsed = Clock::now() - start;
  for (auto& w : workers) w.join();
  report("rps", counts, elapsed);
  return counts.ok > 0 ? 0 : 1;
}

// A connection counts once its handshake and one request over it succeeded:
// with TLS 1.3 the client's connect returns before the server has checked the
// client certificate, so the answer is what proves the handshake complete.
int runHandshakes(const Options& o, SSL_CTX* ctx, const Target& target) {
  std::string request = requestFor(o, false);
  Counts counts;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  auto start = Clock::now();
  for (int i = 0; i < o.connections; ++i)
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        Connection conn(ctx, target);
        if (conn.exchange(request)) {
          counts.ok.fetch_add(1, std::memory_order_relaxed);
          conn.drain();
        } else {
          counts.errors.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  stop = true;
  auto elapsed = Clock::now() - start;
  for (auto& w : workers) w.join();
  report("handshakes", counts, elapsed);
  return counts.ok > 0 ? 0 : 1;
}

// Opens the connections one after another, one request on each, then keeps
// them open and idle for the given time (or until killed).
int runHold(const Options& o, SSL_CTX* ctx, const Target& target) {
  std::string request = requestFor(o, true);
  std::vector<std::unique_ptr<Connection>> conns;
  int ok = 0;
  for (int i = 0; i < o.connections; ++i) {
    auto conn = std::make_unique<Connection>(ctx, target);
    if (conn->exchange(request)) ++ok;
    conns.push_back(std::move(conn));
  }
  std::printf("ready %d\n", ok);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
  return ok == o.connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    std::fprintf(stderr,
                 "usage: bench_load rps|handshakes|hold --port P --cert C --key K --ca A "
                 "[--host H] [--connections N] [--seconds S] [--path P]\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  SslCtxPtr ctx = clientContext(*options);
  Target target = resolve(*options);
  if (options->mode == "rps") return runRps(*options, ctx.get(), target);
  if (options->mode == "handshakes") return runHandshakes(*options, ctx.get(), target);
  if (options->mode == "hold") return runHold(*options, ctx.get(), target);
  die("unknown mode");
}
