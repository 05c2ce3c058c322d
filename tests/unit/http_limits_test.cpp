// The connection loop's time limits and its watch on clients that go away,
// with short limits so that each case takes well under a second.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "ha/http.h"
#include "support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The sleep handler runs for 2 s, well past the header, request and idle limits, and
// RequestPipelinedWhileAHandlerRunsIsKept still expects its answer. So the request limit bounds
// how long a request takes to arrive and not how long its handler works.
constexpr ha::http::Limits kShort{.header = 300ms, .request = 700ms, .write = 5s, .idle = 400ms};

// A Unix-socket server on its own thread. "/sleep" waits 2 s unless its
// client leaves, "/body" reads the body, anything else answers at once.
class Served {
 public:
  // The server's handler captures this, so the object must stay where it was built. start() comes
  // before the thread because run() returns as soon as the context has no work.
  Served() {
    auto acceptor = ha::http::listenUnix(ioc_, path_);
    EXPECT_TRUE(acceptor) << (acceptor ? "" : acceptor.error().text());
    server_ = ha::http::unixServer(std::move(*acceptor), [this](ha::http::Incoming& in) { return handle(in); }, kShort);
    server_->start([](ha::Error) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Served() {
    // Shutdown is posted so that it runs on the io thread, the one that also runs the handlers.
    // Its callback stops the context, which ends run() and lets the join below return.
    asio::post(ioc_, [this] { server_->shutdown(Clock::now(), [this] { ioc_.stop(); }); });
    thread_.join();
  }

  int dial() const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
  }

  // The handler raises these on the io thread while tests read them from their own, hence the
  // atomics. handled goes up before the target is looked at, so a value of 0 means no request
  // reached the handler.
  std::atomic<int> handled{0};
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};

 private:
  asio::awaitable<ha::http::Outgoing> handle(ha::http::Incoming& in) {
    ++handled;
    if (in.target == "/body") {
      // Any failure to read the body becomes a 413 with the error's text, a timeout as well as a
      // body over 1 MiB. The drip and endless-chunk tests look for that text.
      auto body = co_await in.readBody(1 << 20);
      co_return body ? ha::http::plainText(200, *body) : ha::http::plainText(413, body.error().text());
    }
    if (in.target == "/sleep") {
      // The watch is asked for before started goes up, so a test that sees started == 1 can hang
      // up at once and still be noticed.
      in.cancelIfClientLeaves();
      ++started;
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      // as_tuple hands the timer's error back as a value. Without it a cancelled wait would throw
      // and the count below would be skipped.
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      ++(ec ? cancelled : finished);
      co_return ha::http::plainText(200, "slept");
    }
    co_return ha::http::plainText(200, "fast");
  }

  // Declaration order matters: path_ is built from dir_, and members are destroyed in reverse, so
  // the server goes before the io_context it runs on and the directory goes last.
  testsupport::TempDir dir_;
  std::string path_ = dir_ / "s.sock";
  asio::io_context ioc_{1};
  std::shared_ptr<ha::http::Server> server_;
  std::thread thread_;
};

// MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that would
// kill the test program. A short send fails the check.
void sendAll(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes (or `limit` passes), and when it closed.
struct Received {
  std::string text;
  // Stays at the maximum when the limit passes first, so an upper bound on it also fails for a
  // connection that was never closed.
  Clock::duration closedAfter = Clock::duration::max();
};
Received readUntilClosed(int fd, Clock::time_point since, Clock::duration limit = 3s) {
  Received r;
  char buf[4096];
  while (Clock::now() - since < limit) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      r.closedAfter = Clock::now() - since;
      break;
    }
    r.text.append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

int countOf(std::string_view text, std::string_view word) {
  int n = 0;
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(HttpLimits, KeptAliveConnectionIsCutWhenIdle) {
  Served s;
  int fd = s.dial();
  sendAll(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  // Taken after the request is sent, so the server's 400 ms may have begun a little earlier. The
  // lower bound of 350 ms leaves room for that.
  auto start = Clock::now();
  auto r = readUntilClosed(fd, start);
  ::close(fd);
  EXPECT_EQ(countOf(r.text, "HTTP/1.1 200"), 1) << r.text;
  EXPECT_GE(r.closedAfter, 350ms);
  EXPECT_LT(r.closedAfter, 1500ms);
}

TEST(HttpLimits, DrippedBodyIsCutAtTheWholeRequestLimit) {
  Served s;
  int fd = s.dial();
  auto start = Clock::now();
  sendAll(fd, "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  // One byte every 50 ms: each read is quick, the request as a whole is not.
  auto drip = std::async(std::launch::async, [fd, start] {
    // At this pace the 1000 bytes would need 50 s, and the 700 ms limit falls after about 14 of
    // them. The 50 ms gaps stay far below the idle limit, so idleness cannot explain the cut.
    while (Clock::now() - start < 1500ms) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = readUntilClosed(fd, start);
  // The sender must be done before fd is closed, or it could write to a descriptor number that has
  // since been reused.
  drip.get();
  ::close(fd);
  EXPECT_NE(r.text.find("HTTP/1.1 413"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("i/o timeout"), std::string::npos) << r.text;
  EXPECT_GE(r.closedAfter, 650ms);
  EXPECT_LT(r.closedAfter, 1400ms);
}

TEST(HttpLimits, ClientGoingAwayCancelsItsHandler) {
  struct Case {
    const char* name;
    void (*leave)(int fd);
  };
  const Case cases[] = {
      {"close", [](int fd) { ::close(fd); }},
      {"half-close", [](int fd) { ::shutdown(fd, SHUT_WR); }},
      {"reset",
       [](int fd) {
         linger l{1, 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
         ::close(fd);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    int fd = s.dial();
    sendAll(fd, "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return s.started == 1; }, 1s));
    c.leave(fd);
    // The wait of 1 s is shorter than the handler's 2 s timer, so only an early cancellation can
    // satisfy it.
    EXPECT_TRUE(testsupport::waitFor([&] { return s.cancelled == 1; }, 1s));
    EXPECT_EQ(s.finished, 0);
    if (std::string_view(c.name) == "half-close") ::close(fd);
  }
}

TEST(HttpLimits, RequestPipelinedWhileAHandlerRunsIsKept) {
  Served s;
  int fd = s.dial();
  auto start = Clock::now();
  sendAll(fd, "GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(testsupport::waitFor([&] { return s.started == 1; }, 1s));
  // These bytes arrive while the server watches the connection for a departure. They must neither
  // count as one nor be lost, and the answer has to wait behind the first.
  sendAll(fd, "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = readUntilClosed(fd, start, 4s);
  ::close(fd);
  EXPECT_EQ(s.finished, 1);
  EXPECT_EQ(s.cancelled, 0);
  auto slept = r.text.find("slept"), fast = r.text.find("fast");
  ASSERT_NE(slept, std::string::npos) << r.text;
  ASSERT_NE(fast, std::string::npos) << r.text;
  EXPECT_LT(slept, fast);
}

// The answer's exact bytes: its status line, fields and how the connection
// goes on follow the request's version, keep-alive and method.
TEST(HttpAnswer, HeaderFollowsTheRequestsVersionAndMethod) {
  constexpr std::string_view kFields = "Content-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n";
  // Connection appears only where the outcome differs from the version's default or the client
  // asked for close: close on 1.1, keep-alive on 1.0. HEAD announces the 4 bytes a GET would bring
  // and sends none of them.
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"HTTP/1.1", "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + std::string(kFields) + "Content-Length: 4\r\n\r\nfast"},
      {"HTTP/1.1, close", "GET /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + std::string(kFields) + "Connection: close\r\nContent-Length: 4\r\n\r\nfast"},
      {"HTTP/1.0", "GET /fast HTTP/1.0\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + std::string(kFields) + "Content-Length: 4\r\n\r\nfast"},
      {"HTTP/1.0, keep-alive", "GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\n" + std::string(kFields) + "Connection: keep-alive\r\nContent-Length: 4\r\n\r\nfast"},
      {"HEAD", "HEAD /fast HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\n" + std::string(kFields) + "Connection: close\r\nContent-Length: 4\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    int fd = s.dial();
    sendAll(fd, c.request);
    // Kept-alive connections stay open until the idle limit.
    auto r = readUntilClosed(fd, Clock::now(), 1s);
    ::close(fd);
    EXPECT_EQ(r.text, c.answer);
  }
}

// Transfer-Encoding that does not end in chunked leaves the body's end
// unknown: the server refuses, closes, and never reads what follows (here a
// whole second request hidden in the body) as a request of its own.
TEST(HttpFraming, UnframeableRequestsAreRefusedAndNothingAfterThemIsServed) {
  const std::string hidden = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  // hidden is 31 bytes long, so the cases with this field describe a body that exactly covers the
  // second request.
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  // The two 501 cases put gzip before a final chunked: the body's end can be found, but the coding
  // is not supported. The others get 400, chunked listed twice or sent over HTTP/1.0 among them.
  struct Case {
    const char* name;
    std::string head;
    std::string status;
  } cases[] = {
      {"gzip", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request"},
      {"identity", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n", "400 Bad Request"},
      {"unknown", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: x-frob\r\n", "400 Bad Request"},
      {"chunked not last", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n", "400 Bad Request"},
      {"chunked twice", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n", "400 Bad Request"},
      {"gzip beside Content-Length", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n" + length,
       "400 Bad Request"},
      {"Content-Length beside gzip", "POST /body HTTP/1.1\r\nHost: x\r\n" + length + "Transfer-Encoding: gzip\r\n",
       "400 Bad Request"},
      {"chunked over HTTP/1.0", "POST /body HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n",
       "400 Bad Request"},
      {"GET with gzip", "GET /fast HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n", "400 Bad Request"},
      {"gzip before chunked", "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n",
       "501 Not Implemented"},
      {"gzip before chunked, two lines",
       "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       "501 Not Implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    int fd = s.dial();
    sendAll(fd, c.head + "\r\n" + hidden);
    auto r = readUntilClosed(fd, Clock::now());
    ::close(fd);
    EXPECT_TRUE(r.text.starts_with("HTTP/1.1 " + c.status + "\r\n")) << r.text;
    EXPECT_TRUE(r.text.ends_with("\r\n\r\n" + c.status)) << r.text;
    EXPECT_EQ(countOf(r.text, "HTTP/1."), 1) << r.text;
    EXPECT_LT(r.closedAfter, 1s);
    EXPECT_EQ(s.handled, 0);
  }
}

TEST(HttpFraming, ChunkedRequestsWithExtensionsAndTrailersAreServed) {
  Served s;
  int fd = s.dial();
  // The chunks of 3 and 2 bytes join to abcde. The GET straight after the trailer is answered only
  // if the reader stopped exactly at the body's end.
  sendAll(fd, "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3;name=\"quoted value\"\r\nabc\r\n"
              "2\r\nde\r\n"
              "0;last\r\nX-Trailer: t\r\n\r\n"
              "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = readUntilClosed(fd, Clock::now(), 1s);
  ::close(fd);
  EXPECT_EQ(countOf(r.text, "HTTP/1.1 200"), 2) << r.text;
  EXPECT_NE(r.text.find("\r\n\r\nabcde"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("\r\n\r\nfast"), std::string::npos) << r.text;
}

// The process's peak resident size in KiB, restarted from now where the system allows.
long restartPeakKiB() {
  // On Linux, writing 5 here resets the peak mark. Without that, a peak left by an earlier test
  // could hide growth in this one.
  std::ofstream("/proc/self/clear_refs") << "5";
  return 0;
}

// A chunk-size line, its extension or a trailer that never ends: what the
// server holds stays at its small bound however much arrives.
TEST(HttpFraming, EndlessChunkLinesAreCutWithFlatMemory) {
  // kSent is in bytes and comes to 64 MiB, kFlatKiB is in KiB and comes to 16 MiB. Holding on to
  // the flood would therefore exceed the allowance about fourfold.
  constexpr std::size_t kSent = 64 << 20;
  constexpr long kFlatKiB = 16 << 10;
  const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;
  } cases[] = {
      {"extension", "5;", 'a'},
      {"extension value", "5;name=", 'v'},
      {"size digits", "", '0'},
      {"trailer line", "5\r\nhello\r\n0\r\nX-Trailer: ", 't'},
      {"trailer lines", "5\r\nhello\r\n0\r\n", 'x'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    int fd = s.dial();
    restartPeakKiB();
    long before = testsupport::peakResidentKiB();
    auto start = Clock::now();
    auto sender = std::async(std::launch::async, [&] {
      std::string piece(64 << 10, c.filler);
      // Many short trailer lines: each is complete, only their sum is endless.
      if (std::string_view(c.name) == "trailer lines")
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) piece.replace(i, 8, "X-T: 1\r\n");
      if (::send(fd, (head + c.start).data(), head.size() + c.start.size(), MSG_NOSIGNAL) < 0) return std::size_t{0};
      std::size_t sent = 0;
      while (sent < kSent && ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) > 0) sent += piece.size();
      return sent;
    });
    auto r = readUntilClosed(fd, start, 10s);
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown above makes a blocked send fail, so get() returns. Closing fd waits until the
    // sender has finished with it.
    std::size_t sent = sender.get();
    ::close(fd);
    long grown = testsupport::peakResidentKiB() - before;
    EXPECT_LT(grown, kFlatKiB) << sent << " bytes sent";
    EXPECT_LT(sent, kSent);
    EXPECT_TRUE(r.text.starts_with("HTTP/1.1 413")) << r.text.substr(0, 200);
    EXPECT_TRUE(r.text.ends_with("http: chunk line or trailer too long")) << r.text.substr(0, 200);
  }
}

}  // namespace
