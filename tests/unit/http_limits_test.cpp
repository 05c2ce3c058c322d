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
#include <future>
#include <thread>

#include "ha/http.h"
#include "support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr ha::http::Limits kShort{.header = 300ms, .request = 700ms, .write = 5s, .idle = 400ms};

// A Unix-socket server on its own thread. "/sleep" waits 2 s unless
// cancelled, "/body" reads the body, anything else answers at once.
class Served {
 public:
  Served() {
    auto acceptor = ha::http::listenUnix(ioc_, path_);
    EXPECT_TRUE(acceptor) << (acceptor ? "" : acceptor.error().text());
    server_ = ha::http::unixServer(std::move(*acceptor), [this](ha::http::Incoming& in) { return handle(in); }, kShort);
    server_->start([](ha::Error) {});
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Served() {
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

  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};
  std::atomic<int> finished{0};

 private:
  asio::awaitable<ha::http::Outgoing> handle(ha::http::Incoming& in) {
    if (in.target == "/body") {
      auto body = co_await in.readBody(1 << 20);
      co_return body ? ha::http::plainText(200, *body) : ha::http::plainText(413, body.error().text());
    }
    if (in.target == "/sleep") {
      ++started;
      asio::steady_timer t(co_await asio::this_coro::executor, 2s);
      auto [ec] = co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      ++(ec ? cancelled : finished);
      co_return ha::http::plainText(200, "slept");
    }
    co_return ha::http::plainText(200, "fast");
  }

  testsupport::TempDir dir_;
  std::string path_ = dir_ / "s.sock";
  asio::io_context ioc_{1};
  std::shared_ptr<ha::http::Server> server_;
  std::thread thread_;
};

void sendAll(int fd, std::string_view text) {
  ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Everything the server sends until it closes (or `limit` passes), and when it closed.
struct Received {
  std::string text;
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
    while (Clock::now() - start < 1500ms) {
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  auto r = readUntilClosed(fd, start);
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

}  // namespace
