/*
 * Runs the local client calls over a real Unix socket against FakeDaemon, a thread that serves one
 * connection with a prepared answer. The fixture points the config at a socket path in a temporary
 * directory; a test starts the daemon there, makes the call, then reads back the request that
 * arrived. Together the tests separate three kinds of failure: the daemon could not be reached or
 * its answer not framed, it answered with an error status, or its body could not be decoded. A
 * daemon has to exist before the call, and its socket file has to go before the next one binds the
 * same path.
 */
#include "ha/localclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// A daemon stand-in on a Unix socket: accepts one connection, reads the
// request head, answers with `raw` (or nothing when `raw` is empty).
class FakeDaemon {
 public:
  // The socket is already listening when the thread starts, so a client that connects right after
  // construction is queued by the kernel even if accept has not run yet. Starting the thread in
  // the body, not the initializer list, also means request_, declared after thread_, is
  // constructed before serveOne touches it.
  FakeDaemon(const std::string& path, std::string raw) : raw_(std::move(raw)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit in sun_path with its terminator: strncpy leaves the last byte alone, and
    // the zeroed addr makes that byte the terminator.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serveOne(); });
  }
  // Shutting the sockets down first wakes a thread still blocked in accept or read, without which
  // the join could wait for ever.
  ~FakeDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  // Waits for serveOne to end, so request_ is read without a lock. Call it only after a client has
  // connected, or the join blocks in accept. The empty thread put in place keeps thread_ joinable
  // for the destructor.
  std::string request() {
    thread_.join();
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  void serveOne() {
    conn_ = ::accept(fd_, nullptr, nullptr);
    if (conn_ < 0) return;
    char buf[4096];
    // A stream socket may deliver the head in pieces, so the search runs over all bytes gathered
    // so far, not over the last read.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) break;
      request_.append(buf, static_cast<std::size_t>(n));
    }
    // With nothing to answer, the connection is held open until the client closes it; closing it
    // here would give the client an end of stream instead of silence.
    if (raw_.empty()) {
      while (::read(conn_, buf, sizeof buf) > 0) {
      }
    } else {
      (void)!::write(conn_, raw_.data(), raw_.size());
    }
    ::close(conn_);
  }

  std::string raw_;
  int fd_ = -1;
  int conn_ = -1;
  std::thread thread_;
  std::string request_;
};

// The length is taken from the body, so framing is correct for whatever body a case passes and a
// failure comes from the status or the content.
std::string reply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kState =
    R"({"schema_version":1,"product":"talvo-ha","version":"1.0.0","node_id":"node-a","status":"ok","state":"applied","digest":"sha256:x"})";

class LocalStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = ha::defaultConfig();
    cfg.socketPath = dir / "ha.sock";
  }
  TempDir dir;
  ha::Config cfg;
};

TEST_F(LocalStatusTest, Replies) {
  struct Case {
    std::string name;
    std::string raw;
    std::string error;  // empty: success
    // Separate from error because a result can carry both: the HTTP 500 case expects the error
    // text and the decoded reply together.
    bool withReply;
  } cases[] = {
      {"ok", reply(200, kState), "", true},
      {"500 with two errors",
       reply(500, R"({"status":"error","state":"failed","errors":["state_unavailable: configuration helper failed: x","b: y"]})"),
       "daemon returned HTTP 500: [state_unavailable: configuration helper failed: x b: y]", true},
      {"non-200 without errors", reply(503, R"({"status":"error"})"), "daemon returned HTTP 503: []", true},
      {"100 Continue before the answer", "HTTP/1.1 100 Continue\r\n\r\n" + reply(200, kState), "", true},
      {"unframeable answer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: " + std::to_string(kState.size()) + "\r\n\r\n" + kState,
       "talvo-ha daemon is not reachable: GET http://talvo-ha/v1/state: reply cannot be framed: transfer coding \"gzip\"",
       false},
  };
  // Each round binds the same path, and bind fails on a socket file that still exists, hence the
  // unlink at the end of the round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(cfg.socketPath, c.raw);
    auto got = ha::localStatus(cfg, ha::kNoDeadline);
    EXPECT_EQ(got.ok(), c.error.empty());
    if (!c.error.empty()) {
      EXPECT_EQ(got.error->text(), c.error);
    }
    ASSERT_EQ(got.value.has_value(), c.withReply);
    auto request = daemon.request();
    EXPECT_TRUE(request.starts_with("GET /v1/state HTTP/1.1\r\n")) << request;
    EXPECT_NE(request.find("Host: talvo-ha\r\n"), std::string::npos) << request;
    ::unlink(cfg.socketPath.c_str());
  }
}

// What the daemon has loaded: a daemon too old to know the request is no
// error, only unknown.
TEST_F(LocalStatusTest, LoadedReplies) {
  const std::string body =
      R"({"listen":"127.0.0.1:7443","node_fingerprint":"sha256:n","node_id":"node-a","nonce_file":"/n","peer_fingerprint":"sha256:p","product":"talvo-ha","run_as":"talvo","schema_version":1,"socket_path":"/s","sync_role":"any"})";
  struct Case {
    std::string name;
    std::string raw;
    bool failed;
    // An empty text is a prefix of any message, so "not the record" checks only that the call
    // failed.
    std::string error;  // the text, where the case fixes it
    bool known;
  } cases[] = {
      {"ok", reply(200, body), false, "", true},
      {"too old to know it", reply(404, "404 page not found\n"), false, "", false},
      {"refused", reply(500, R"({"status":"error"})"), true, "daemon returned HTTP 500", false},
      {"not the record", reply(200, "[]"), true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon daemon(cfg.socketPath, c.raw);
    auto got = ha::localLoaded(cfg, ha::kNoDeadline);
    EXPECT_TRUE(daemon.request().starts_with("GET /v1/loaded HTTP/1.1\r\n"));
    ::unlink(cfg.socketPath.c_str());
    if (c.failed) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Two layers are checked: the outer result says whether the call failed, the inner optional
    // whether the daemon knew the request. The 404 case passes the first and is empty in the
    // second.
    ASSERT_EQ(got->has_value(), c.known);
    if (c.known) {
      EXPECT_EQ((*got)->peerFingerprint, "sha256:p");
      EXPECT_EQ((*got)->nonceFile, "/n");
    }
  }
}

// The decoding error wins over the status: even with 500 the message must not be the HTTP one, nor
// claim that the daemon was unreachable.
TEST_F(LocalStatusTest, UndecodableBodyGivesNoReply) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    FakeDaemon daemon(cfg.socketPath, reply(status, "<html>oops</html>"));
    auto got = ha::localStatus(cfg, ha::kNoDeadline);
    ASSERT_FALSE(got.ok());
    EXPECT_FALSE(got.value);
    EXPECT_FALSE(got.error->text().starts_with("daemon returned HTTP")) << got.error->text();
    EXPECT_FALSE(got.error->text().starts_with("talvo-ha daemon is not reachable")) << got.error->text();
    ::unlink(cfg.socketPath.c_str());
  }
}

TEST_F(LocalStatusTest, UnreachableDaemon) {
  auto missing = ha::localStatus(cfg, ha::kNoDeadline);
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(missing.value);
  EXPECT_TRUE(missing.error->text().starts_with("talvo-ha daemon is not reachable: ")) << missing.error->text();
  EXPECT_NE(missing.error->text().find("no such file or directory"), std::string::npos) << missing.error->text();

  // A socket file nobody listens on any more, as a stopped daemon leaves it.
  {
    // Binding creates the file and closing the descriptor leaves it behind, so the next connect
    // finds a socket without a listener and is refused, unlike the missing file above.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, cfg.socketPath.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto stale = ha::localStatus(cfg, ha::kNoDeadline);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(stale.error->text().starts_with("talvo-ha daemon is not reachable: ")) << stale.error->text();
  EXPECT_NE(stale.error->text().find("connection refused"), std::string::npos) << stale.error->text();
}

TEST_F(LocalStatusTest, SilentDaemonIsCutAtTheCallersDeadline) {
  FakeDaemon daemon(cfg.socketPath, "");
  auto started = std::chrono::steady_clock::now();
  auto got = ha::localStatus(cfg, ha::deadlineAfter(500ms));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error->text().starts_with("talvo-ha daemon is not reachable: ")) << got.error->text();
  // The lower bound, with 50ms of slack, shows that the client really waited and did not fail at
  // once; the upper one leaves room for a slow machine.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
