// Slow and broken clients: each is cut at the daemon's time limits, none of
// them keeps the others from being served, and none of them ends the daemon.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "hardening_node.h"

namespace hardening {
namespace {

// Someone well-behaved asking for health all along; the longest wait is the figure.
class Prober {
 public:
  explicit Prober(Node& node) : thread_([this, &node] {
      while (!stop_) {
        auto start = Clock::now();
        auto conn = Conn::unix(node.socketPath(), 5s);
        auto r = conn ? conn->exchange(get("/v1/health")) : std::nullopt;
        auto took = Clock::now() - start;
        std::lock_guard lock(mu_);
        if (!r || r->status != 200) ++failures_;
        ++probes_;
        worst_ = std::max(worst_, took);
        std::this_thread::sleep_for(100ms);
      }
    }) {}
  ~Prober() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int failures() const { return failures_; }
  int probes() const { return probes_; }
  Clock::duration worst() const { return worst_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  int failures_ = 0;
  int probes_ = 0;
  Clock::duration worst_{};
  std::thread thread_;
};

int rawTcp(int port) {
  int fd = dialTcp(port);
  setTimeouts(fd, 30s);
  return fd;
}

// Closed (or reset) by the daemon within `limit`?
bool cutWithin(int fd, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  char buf[4096];
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    long n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
  }
  return false;
}

TEST(HardeningClients, SlowAndBrokenClientsAreCutAtTheLimits) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = clientContext(node.peerCert(), node.peerKey());

  struct Case {
    const char* name;
    std::chrono::milliseconds earliest;  // cut no sooner (a limit, not an accident)
    std::chrono::milliseconds latest;
    std::function<int()> open;  // returns the descriptor left hanging, or -1
  };
  std::vector<std::unique_ptr<Conn>> keep;  // TLS connections stay open until the end
  std::mutex keepMu;
  auto tlsLeft = [&](std::string_view sent) {
    auto c = Conn::tls(node.port(), ctx.get());
    if (!c || !c->send(sent)) return -1;
    std::lock_guard lock(keepMu);
    keep.push_back(std::make_unique<Conn>(std::move(*c)));
    return keep.back()->fd();
  };
  auto unixLeft = [&](std::string_view sent) {
    int fd = dialUnix(node.socketPath());
    if (fd >= 0) ::send(fd, sent.data(), sent.size(), MSG_NOSIGNAL);
    return fd;
  };
  const std::string halfHeader = "GET /v1/health HTTP/1.1\r\nHost: talvo-ha\r\nX-Slow: ";
  const std::string halfBody = "POST /v1/apply HTTP/1.1\r\nHost: talvo-ha\r\nContent-Length: 1000\r\n\r\n" +
                               std::string(500, ' ');
  const std::vector<Case> cases = {
      {"header never finished, socket", 4s, 9s, [&] { return unixLeft(halfHeader); }},
      {"header never finished, TLS", 4s, 9s, [&] { return tlsLeft(halfHeader); }},
      {"body stops half way, socket", 4s, 19s, [&] { return unixLeft(halfBody); }},
      {"body stops half way, TLS", 4s, 19s, [&] { return tlsLeft(halfBody); }},
      {"silent TCP connection, no handshake", 0s, 19s, [&] { return rawTcp(node.port()); }},
      {"TLS garbage", 0s, 6s,
       [&] {
         int fd = rawTcp(node.port());
         std::string junk(4096, '\0');
         std::mt19937 rng(7);
         for (char& c : junk) c = static_cast<char>(rng());
         ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
         return fd;
       }},
      {"handshake started, never finished", 0s, 19s,
       [&] {
         // The first bytes of a ClientHello, then nothing.
         int fd = rawTcp(node.port());
         const unsigned char hello[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
         ::send(fd, hello, sizeof hello, MSG_NOSIGNAL);
         return fd;
       }},
  };

  Prober prober(node);
  std::vector<std::thread> threads;
  std::vector<std::string> results(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      const Case& c = cases[i];
      auto start = Clock::now();
      int fd = c.open();
      if (fd < 0) {
        results[i] = "could not even connect";
        return;
      }
      bool cut = cutWithin(fd, c.latest);
      auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      if (!cut) results[i] = "still open after " + std::to_string(c.latest.count()) + " ms";
      else if (took < c.earliest) results[i] = "cut too early, after " + std::to_string(took.count()) + " ms";
      std::cout << "FIGURES client: " << c.name << " cut after " << took.count() << " ms" << std::endl;
      bool tls = false;
      {
        std::lock_guard lock(keepMu);
        for (auto& k : keep) tls = tls || k->fd() == fd;
      }
      if (!tls) ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  prober.finish();
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(results[i], "") << cases[i].name;

  EXPECT_EQ(prober.failures(), 0) << "of " << prober.probes() << " health probes while the slow clients hung on";
  EXPECT_LT(prober.worst(), 2s);
  std::cout << "FIGURES client: " << prober.probes() << " probes served meanwhile, slowest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(prober.worst()).count() << " ms" << std::endl;
  EXPECT_TRUE(node.running()) << node.daemonErr();
}

// However a kept-alive client cuts its requests into writes (TLS records,
// for the peer), each is answered once and in order: several in one write,
// one a byte at a time, one longer than what the daemon reads ahead.
TEST(HardeningClients, KeptAliveRequestsInAnyPiecesAreAnsweredInOrder) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = clientContext(node.peerCert(), node.peerKey());
  const std::string health = get("/v1/health", true);
  const std::string padded = "GET /v1/health HTTP/1.1\r\nHost: talvo-ha\r\nX-Pad: " + std::string(6000, 'p') + "\r\n\r\n";
  const std::string missing = get("/v1/none", true);
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::vector<int> statuses;
  };
  std::vector<std::string> dribbled;
  for (char c : health) dribbled.emplace_back(1, c);
  const Case cases[] = {
      {"three in one write", {health + missing + health}, {200, 404, 200}},
      {"a byte at a time", dribbled, {200}},
      {"longer than a read ahead", {padded, health}, {200, 200}},
      {"one and a half, then the rest", {health + missing.substr(0, 10), missing.substr(10)}, {200, 404}},
  };
  for (bool overTls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(overTls ? "TLS, " : "socket, ") + c.name);
      auto conn = overTls ? Conn::tls(node.port(), ctx.get(), 10s) : Conn::unix(node.socketPath(), 10s);
      ASSERT_TRUE(conn.has_value());
      for (const auto& w : c.writes) ASSERT_TRUE(conn->send(w));
      for (int status : c.statuses) {
        auto r = conn->read();
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->status, status);
      }
      // And the connection still serves the next one.
      auto r = conn->exchange(health);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, 200);
    }
  }
  EXPECT_TRUE(node.running()) << node.daemonErr();
}

// Clients that ask for a large answer and vanish: right away, after a few
// bytes, or with a reset. The daemon must shrug and keep serving.
TEST(HardeningClients, ClientsVanishingMidAnswer) {
  Node node;
  // About 200 KiB of configuration in every state answer.
  std::string big = R"({"config":{"samba":{"blob":")" + std::string(200000, 'b') + R"("},"squidauth":null},"state":{}})";
  testsupport::writeFile(node.path("state.json"), big);
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = clientContext(node.peerCert(), node.peerKey());

  constexpr int kRounds = 60;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRounds; ++i) {
    threads.emplace_back([&, i] {
      std::optional<Conn> c = i % 2 ? Conn::tls(node.port(), ctx.get()) : Conn::unix(node.socketPath());
      if (!c || !c->send(get("/v1/state"))) return;
      if (i % 3 == 1) {
        char buf[64];
        c->recv(buf, sizeof buf);
      } else if (i % 3 == 2) {
        linger l{1, 0};  // close with a reset
        ::setsockopt(c->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Give the helpers of the abandoned requests time to finish and the answers to fail.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(node.running()) << node.daemonErr();
  for (bool overTls : {false, true}) {
    auto c = overTls ? Conn::tls(node.port(), ctx.get()) : Conn::unix(node.socketPath());
    ASSERT_TRUE(c.has_value());
    auto r = c->exchange(get("/v1/state"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(malformed(*r, "state"), "");
    EXPECT_GT(r->body.size(), 200000u);
  }
}

// `talvo-ha state` against a daemon stand-in that never ends a chunk
// extension, or a trailer line: the command fails once the bound is reached,
// and its memory does not follow what the stand-in sends.
TEST(HardeningClients, StateAgainstEndlessChunkLinesFailsWithFlatMemory) {
  constexpr std::size_t kSent = 64 << 20;
  constexpr long kFlatKiB = 32 << 10;  // the whole command, not only its buffers
  Node node;
  node.writeConfig();
  struct Case {
    const char* name;
    std::string start;
    char filler;
  } cases[] = {{"extension", "5;", 'e'}, {"trailer", "5\r\nhello\r\n0\r\nX-Trailer: ", 't'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::mkdir(node.path("run").c_str(), 0755);
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", node.socketPath().c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    std::size_t sent = 0;
    std::thread daemon([&] {
      int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + c.start;
      std::string piece(64 << 10, c.filler);
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0)
        while (sent < kSent && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) sent += piece.size();
      ::close(fd);
    });
    auto r = testsupport::runTalvo({"state"}, node.configPath());
    daemon.join();
    ::close(listener);
    ::unlink(node.socketPath().c_str());
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);  // the largest child so far; the others are small
    std::cout << "FIGURES framing: state against endless " << c.name << ": cut after " << sent
              << " bytes sent, command peak " << usage.ru_maxrss << " KiB" << std::endl;
    EXPECT_LT(usage.ru_maxrss, kFlatKiB) << sent << " bytes sent";
    EXPECT_LT(sent, kSent);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("chunk line or trailer too long"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace hardening
