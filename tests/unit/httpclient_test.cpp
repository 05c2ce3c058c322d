// How the clients read replies: framing by Transfer-Encoding, interim
// replies, and the bound on lines that wait for their end.
#include "ha/httpclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include "peer_fake.h"
#include "ha/cert.h"
#include "ha/tls.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;

// Long beside the work done here, so a failing case fails on its framing and not on time.
constexpr ha::httpclient::Limits kLimits{.connect = 5s, .header = 10s, .overall = 20s};

// A server on a Unix socket for one connection: reads the request head, then
// hands the connection to `answer`, and closes it.
class FakeServer {
 public:
  FakeServer(std::string path, std::function<void(int fd)> answer) : path_(std::move(path)), answer_(std::move(answer)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr starts zeroed and its last byte is left alone, so a path that is too long is cut but
    // still terminated.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    // The socket is bound and listening before the constructor returns, so a client may connect at
    // once; it waits in the backlog until the thread accepts.
    thread_ = std::thread([this] { serveOne(); });
  }
  ~FakeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    // The shutdown above wakes an accept that no client ever answered, or this join would hang.
    // The socket file is removed afterwards because the next server binds the same path, and bind
    // fails while it exists.
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Writes all of `data`; false once the client has gone.
  static bool write(int fd, std::string_view data) {
    // send may take only part of the data, so the loop goes on with what is left.
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  void serveOne() {
    int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    std::string request;
    char buf[4096];
    // The blank line may arrive split across reads, so the whole text so far is searched. If the
    // client leaves early, answer_ still runs on the connection.
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    answer_(conn);
    ::close(conn);
  }

  std::string path_;
  std::function<void(int)> answer_;
  int fd_ = -1;
  std::thread thread_;
};

ha::Result<ha::httpclient::Reply> getState(const std::string& socketPath) {
  // Every error expected from this call begins with the method and the full URL given here.
  ha::httpclient::Request req{"GET", "http://talvo-ha/v1/state", "talvo-ha", "/v1/state", {}, {}};
  return ha::httpclient::unixExchange(socketPath, std::move(req), kLimits, ha::kNoDeadline);
}

// Has no blank line at its end, so each case can add its own framing fields. kReplyCases is built
// from these two strings when the program starts, so they must stay defined above it.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
const std::string kChunked = "5\r\nhello\r\n0\r\n\r\n";

struct ReplyCase {
  const char* name;
  std::string raw;
  std::string error;  // after "GET <url>: "; empty: success with body "hello"
};

// An interim reply is passed over until the final one comes, but 101 is refused. As for codings,
// "cannot be framed" means the reply gives no usable end for its body, while "unsupported" is for
// gzip before a final chunked, where the end is known but the coding is not handled.
const ReplyCase kReplyCases[] = {
    {"chunked", kHead + "Transfer-Encoding: chunked\r\n\r\n" + kChunked, ""},
    {"chunked, extensions and trailer",
     kHead + "Transfer-Encoding: chunked\r\n\r\n5;a=\"b c\"\r\nhello\r\n0;z\r\nX-Trailer: t\r\n\r\n", ""},
    {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 5\r\n\r\nhello", ""},
    {"two interim replies first",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + kHead +
         "Transfer-Encoding: chunked\r\n\r\n" + kChunked,
     ""},
    {"101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nhello", "unexpected reply HTTP 101"},
    {"gzip", kHead + "Transfer-Encoding: gzip\r\n\r\nhello", "reply cannot be framed: transfer coding \"gzip\""},
    {"identity beside Content-Length", kHead + "Transfer-Encoding: identity\r\nContent-Length: 5\r\n\r\nhello",
     "reply cannot be framed: transfer coding \"identity\""},
    {"chunked not last", kHead + "Transfer-Encoding: chunked, gzip\r\n\r\n" + kChunked,
     "reply cannot be framed: transfer coding \"chunked, gzip\""},
    {"chunked over HTTP/1.0", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + kChunked,
     "reply cannot be framed: transfer coding \"chunked\""},
    {"gzip before chunked", kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kChunked,
     "reply has unsupported transfer coding \"gzip, chunked\""},
};

TEST(HttpClientFraming, RepliesOverTheUnixSocket) {
  TempDir dir;
  for (const auto& c : kReplyCases) {
    SCOPED_TRACE(c.name);
    // The server lives for one round of the loop, and its destructor joins the thread, so the
    // captured reference to c stays valid while it is used.
    FakeServer server(dir / "s.sock", [&](int fd) { FakeServer::write(fd, c.raw); });
    auto got = getState(dir / "s.sock");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->status, 200u);
      EXPECT_EQ(got->body, "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "GET http://talvo-ha/v1/state: " + c.error);
    }
  }
}

// The peer's client reads its replies with the same rules.
TEST(HttpClientFraming, RepliesOverTls) {
  TempDir dir;
  // a is the client and b the peer, and each side is handed the other's certificate.
  ASSERT_TRUE(ha::initIdentity(dir / "a", "127.0.0.1", "", 0s, std::chrono::system_clock::now()));
  ASSERT_TRUE(ha::initIdentity(dir / "b", "127.0.0.1", "", 0s, std::chrono::system_clock::now()));
  auto peerCert = ha::readCertificate(dir / "b/node.crt");
  ASSERT_TRUE(peerCert);
  struct Case {
    const char* name;
    std::string raw;
    std::string error;  // after "GET <url>: "; empty: success with body "hello"
  } cases[] = {
      {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + kHead + "Content-Length: 5\r\n\r\nhello", ""},
      {"gzip", kHead + "Transfer-Encoding: gzip\r\n\r\nhello", "reply cannot be framed: transfer coding \"gzip\""},
      {"gzip before chunked", kHead + "Transfer-Encoding: gzip, chunked\r\n\r\n" + kChunked,
       "reply has unsupported transfer coding \"gzip, chunked\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peerfake::FakePeer peer(dir / "b/node.crt", dir / "b/node.key", *ha::readCertificate(dir / "a/node.crt"),
                            {{c.raw}});
    auto ctx = ha::tls::clientContext(dir / "a/node.crt", dir / "a/node.key", *peerCert);
    ASSERT_TRUE(ctx) << ctx.error().text();
    // The port is only known once the peer is up, so the URL and the expected error are put
    // together for each case.
    std::string port = std::to_string(peer.port());
    ha::httpclient::Request req{"GET", "https://127.0.0.1:" + port + "/v1/state", "127.0.0.1:" + port, "/v1/state", {}, {}};
    // The context is moved into the call, so each case builds its own.
    auto got = ha::httpclient::tlsExchange(std::move(*ctx), "127.0.0.1", "127.0.0.1", port, std::move(req), kLimits,
                                           ha::kNoDeadline);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body, "hello");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "GET https://127.0.0.1:" + port + "/v1/state: " + c.error);
    }
  }
}

// A server that never ends a chunk line: the call fails once the bound is
// reached, and the client's memory stays where it was.
TEST(HttpClientFraming, EndlessChunkLinesFailTheCallWithFlatMemory) {
  constexpr std::size_t kSent = 64 << 20;
  constexpr long kFlatKiB = 16 << 10;
  struct Case {
    const char* name;
    std::string start;
    char filler;
  } cases[] = {
      {"extension", "5;", 'a'},
      {"size digits", "", '0'},
      {"trailer line", "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before server, because the server's thread writes to it until the destructor joins.
    std::size_t sent = 0;
    FakeServer server(dir / "s.sock", [&](int fd) {
      if (!FakeServer::write(fd, kHead + "Transfer-Encoding: chunked\r\n\r\n" + c.start)) return;
      // The flood ends when the client hangs up and write returns false, or after 64 MiB.
      std::string piece(64 << 10, c.filler);
      while (sent < kSent && FakeServer::write(fd, piece)) sent += piece.size();
    });
    // The server sends nothing until getState connects, so the peak is reset and measured before
    // the first filler byte.
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = testsupport::peakResidentKiB();
    auto got = getState(dir / "s.sock");
    long grown = testsupport::peakResidentKiB() - before;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "GET http://talvo-ha/v1/state: chunk line or trailer too long");
    EXPECT_LT(grown, kFlatKiB);
  }
}

}  // namespace
