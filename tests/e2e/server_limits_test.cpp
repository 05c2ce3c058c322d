// The daemon binary at its real limits: a dripped body is refused at the
// whole-request limit with an answer, and a client that leaves ends its
// helper run.
#include <thread>

#include "hardening_node.h"

namespace {

using namespace std::chrono_literals;
using hardening::Clock;
using hardening::Conn;

// Sleeps in every action, writing its pid first so the test can see it end.
constexpr std::string_view kSlowHelper = R"PHP(<?php
file_put_contents(__DIR__ . '/helper.pid', getmypid());
sleep(30);
echo '{}';
)PHP";

bool processAlive(const std::string& pidText) {
  int pid = std::atoi(pidText.c_str());
  return pid > 0 && ::kill(pid, 0) == 0;
}

TEST(ServerLimits, DrippedBodyIsRefusedAtTheWholeRequestLimit) {
  hardening::Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = hardening::clientContext(node.peerCert(), node.peerKey());
  auto c = Conn::tls(node.port(), ctx.get());
  ASSERT_TRUE(c.has_value());
  auto start = Clock::now();
  ASSERT_TRUE(c->send("POST /v1/apply HTTP/1.1\r\nHost: talvo-ha\r\nContent-Length: 1000\r\n\r\n"));
  // A byte every half second keeps each read short; the request as a whole is not.
  std::atomic<bool> answered{false};
  std::thread drip([&] {
    while (!answered && Clock::now() - start < 20s && c->send(" ")) std::this_thread::sleep_for(500ms);
  });
  auto r = c->read();
  auto took = Clock::now() - start;
  answered = true;
  drip.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_NE(r->body.find("\"request_too_large: i/o timeout\""), std::string::npos) << r->body;
  EXPECT_GE(took, 14500ms);
  EXPECT_LT(took, 17s);
  EXPECT_NE(testsupport::readFile(node.auditFile).find("request_too_large: i/o timeout"), std::string::npos);
}

TEST(ServerLimits, ClientLeavingEndsItsHelperRun) {
  hardening::Node node;
  testsupport::writeFile(node.path("helper.php"), std::string(kSlowHelper));
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = hardening::clientContext(node.peerCert(), node.peerKey());
  for (bool overTls : {true, false}) {
    SCOPED_TRACE(overTls ? "TLS" : "socket");
    ::unlink(node.path("helper.pid").c_str());
    {
      auto c = overTls ? Conn::tls(node.port(), ctx.get()) : Conn::unix(node.socketPath());
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE(c->send(hardening::get("/v1/state")));
      ASSERT_TRUE(testsupport::waitFor([&] { return processAlive(testsupport::readFile(node.path("helper.pid"))); }, 5s));
    }
    std::string pid = testsupport::readFile(node.path("helper.pid"));
    EXPECT_TRUE(testsupport::waitFor([&] { return !processAlive(pid); }, 3s)) << "helper " << pid << " outlived its client";
  }
  EXPECT_TRUE(node.running()) << node.daemonErr();
  auto c = Conn::unix(node.socketPath());
  ASSERT_TRUE(c.has_value());
  auto r = c->exchange(hardening::get("/v1/health"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

}  // namespace
