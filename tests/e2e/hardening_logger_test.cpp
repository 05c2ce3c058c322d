// A system logger that stops reading: the daemon runs in a mount namespace
// of its own where the logger's socket is one the test binds and never
// reads. Audit events must not stall the event loop: health is answered and
// SIGTERM is honoured, and once the logger reads again it learns how many
// messages were dropped.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <iostream>

#include "hardening_node.h"
#include "ha/platform.h"

namespace hardening {
namespace {

class SilentLogger {
 public:
  explicit SilentLogger(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    path.copy(sa.sun_path, sizeof sa.sun_path - 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~SilentLogger() { ::close(fd_); }
  bool bound() const { return bound_; }

  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// A private /dev holding the usual device nodes and, as the log socket, the
// test's own; nothing outside the daemon's namespace changes.
std::vector<std::string> namespaceWith(const std::string& logSocket, const std::string& scratch) {
  const std::string script =
      "set -e\n"
      "mkdir -p '" + scratch + "'\n"
      "mount --bind /dev '" + scratch + "'\n"
      "mount -t tmpfs -o mode=0755 tmpfs /dev\n"
      "for n in null zero full random urandom; do touch /dev/$n; mount --bind '" + scratch + "'/$n /dev/$n; done\n"
      "touch '" + std::string(ha::kSystemLogSockets[0]) + "'\n"
      "mount --bind '" + logSocket + "' '" + std::string(ha::kSystemLogSockets[0]) + "'\n"
      "exec \"$@\"\n";
  return {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script, "sh"};
}

std::optional<Response> badApply(Node& node) {
  auto c = Conn::unix(node.socketPath(), 5s);
  if (!c) return std::nullopt;
  return c->exchange(post("/v1/apply", "{not json"));
}

TEST(HardeningLogger, LoggerThatStopsReadingDoesNotStopTheDaemon) {
  if (::geteuid() != 0 || !testsupport::exists("/usr/bin/unshare") ||
      testsupport::runProcess({"/usr/bin/unshare", "--mount", "/bin/true"}).status != 0)
    GTEST_SKIP() << "needs root and mount namespaces (unshare(1))";
  if (ha::kSystemLogSockets[0] != std::string_view("/dev/log")) GTEST_SKIP() << "the namespace set-up is Linux's";
  Node node;
  SilentLogger logger(node.path("log.sock"));
  ASSERT_TRUE(logger.bound());
  node.launcher = namespaceWith(node.path("log.sock"), node.path("olddev"));
  ASSERT_NO_FATAL_FAILURE(node.start());

  // Every failed request is an audit event; far more than the logger's queue holds.
  constexpr int kEvents = 100;
  auto begin = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    auto r = badApply(node);
    ASSERT_TRUE(r.has_value()) << "no answer to request " << i << " while the logger does not read";
    EXPECT_EQ(r->status, 400);
  }
  auto took = Clock::now() - begin;
  for (auto* conn : {"unix", "tls"}) {
    SCOPED_TRACE(conn);
    auto ctx = clientContext(node.peerCert(), node.peerKey());
    auto c = std::string_view(conn) == "unix" ? Conn::unix(node.socketPath(), 5s) : Conn::tls(node.port(), ctx.get(), 5s);
    ASSERT_TRUE(c.has_value());
    auto r = c->exchange(get("/v1/health"));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  const std::string auditText = testsupport::readFile(node.auditFile);
  EXPECT_EQ(std::count(auditText.begin(), auditText.end(), '\n'), kEvents + 1) << "the start and every error";

  // Reading again: the next message is preceded by the count of those lost.
  const auto queued = logger.drain();
  ASSERT_FALSE(queued.empty());
  const std::size_t dropped = kEvents + 1 - queued.size();
  ASSERT_TRUE(badApply(node).has_value());
  const auto after = logger.drain();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_NE(after[0].find("]: " + std::to_string(dropped) +
                          " audit messages were dropped while the system logger was not reading"),
            std::string::npos)
      << after[0];
  EXPECT_NE(after[1].find("]: error: invalid_request: "), std::string::npos) << after[1];

  // The logger stalls again; SIGTERM is still honoured at once.
  for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(badApply(node).has_value());
  auto stopAt = Clock::now();
  node.daemon().signal(SIGTERM);
  EXPECT_EQ(node.daemon().wait(5s), 0) << node.daemonErr();
  EXPECT_LT(Clock::now() - stopAt, 3s);
  std::cout << "FIGURES logger: " << kEvents << " audit events against a logger that does not read answered in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, " << dropped
            << " messages dropped and reported" << std::endl;
}

}  // namespace
}  // namespace hardening
