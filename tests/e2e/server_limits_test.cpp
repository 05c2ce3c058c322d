// The daemon binary at its real limits: a dripped body is refused at the
// whole-request limit with an answer, a client that leaves ends its helper
// run, and a request whose framing is broken or endless is refused on both
// listeners without anything after it being served.
#include <dirent.h>

#include <fstream>
#include <iostream>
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

// A request hidden in the body of one whose Transfer-Encoding cannot be
// framed: a valid apply with a fresh nonce, which must never run.
TEST(ServerLimits, UnframeableRequestsAreRefusedAndTheirBodyNeverServed) {
  hardening::Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = hardening::clientContext(node.peerCert(), node.peerKey());
  std::mt19937_64 rng(11);
  struct Case {
    const char* coding;
    std::string status;
  } cases[] = {{"gzip", "400 Bad Request"}, {"chunked, identity", "400 Bad Request"}, {"gzip, chunked", "501 Not Implemented"}};
  for (bool overTls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(overTls ? "TLS " : "socket ") + c.coding);
      std::string nonce = hardening::randomNonce(rng);
      // Padded to the size of a large apply: a refusal that reset the
      // connection with these bytes unread could lose its answer on the way.
      std::string hidden = hardening::post("/v1/apply", hardening::applyBody(nonce)) + std::string(200000, ' ');
      auto conn = overTls ? Conn::tls(node.port(), ctx.get()) : Conn::unix(node.socketPath());
      ASSERT_TRUE(conn.has_value());
      auto r = conn->exchange("POST /v1/apply HTTP/1.1\r\nHost: talvo-ha\r\nTransfer-Encoding: " + std::string(c.coding) +
                              "\r\n\r\n" + hidden);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->status, std::atoi(c.status.c_str()));
      EXPECT_EQ(r->body, c.status);  // read to the end of the stream: nothing followed
      EXPECT_EQ(testsupport::readFile(node.nonceFile).find(nonce), std::string::npos);
    }
  }
  EXPECT_EQ(testsupport::readFile(node.auditFile).find("\"apply\""), std::string::npos);
  EXPECT_TRUE(node.running()) << node.daemonErr();
}

// The daemon and every process it started, with their peak resident sizes in KiB.
std::vector<std::pair<pid_t, long>> processTree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string stat = testsupport::readFile("/proc/" + std::string(e->d_name) + "/stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      parents.emplace_back(pid, std::atoi(stat.c_str() + close + 4));  // ") S <ppid>"
    }
    ::closedir(proc);
  }
  std::vector<std::pair<pid_t, long>> tree{{root, 0}};
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, parent] : parents)
      if (parent == tree[i].first) tree.emplace_back(pid, 0);
  for (auto& [pid, peak] : tree) peak = testsupport::peakResidentKiB(pid);
  return tree;
}

long treePeakKiB(pid_t root) {
  long sum = 0;
  for (auto [pid, peak] : processTree(root)) sum += peak;
  return sum;
}

void restartTreePeak(pid_t root) {
  for (auto [pid, peak] : processTree(root)) std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// 64 MiB of one chunk extension, or of one trailer line: the daemon refuses
// early and its memory does not follow what was sent.
TEST(ServerLimits, EndlessChunkLinesLeaveTheDaemonsMemoryFlat) {
  constexpr std::size_t kSent = 64 << 20;
  constexpr long kFlatKiB = 16 << 10;
  hardening::Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto ctx = hardening::clientContext(node.peerCert(), node.peerKey());
  const std::string head = "POST /v1/apply HTTP/1.1\r\nHost: talvo-ha\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;
  } cases[] = {{"extension", "5;", 'e'}, {"trailer", "5\r\nhello\r\n0\r\nX-Trailer: ", 't'}};
  for (bool overTls : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(overTls ? "TLS " : "socket ") + c.name);
      auto conn = overTls ? Conn::tls(node.port(), ctx.get()) : Conn::unix(node.socketPath());
      ASSERT_TRUE(conn.has_value());
      restartTreePeak(node.pid());
      long before = treePeakKiB(node.pid());
      ASSERT_TRUE(conn->send(head + c.start));
      std::string piece(64 << 10, c.filler);
      std::size_t sent = 0;
      while (sent < kSent && conn->send(piece)) sent += piece.size();
      long grown = treePeakKiB(node.pid()) - before;
      std::cout << "FIGURES framing: " << (overTls ? "TLS " : "socket ") << c.name << ": cut after " << sent
                << " bytes sent, daemon peak grew " << grown << " KiB" << std::endl;
      EXPECT_LT(grown, kFlatKiB) << sent << " bytes sent";
      EXPECT_LT(sent, kSent);
      EXPECT_TRUE(conn->closedWithin(5s));
    }
  }
  EXPECT_NE(testsupport::readFile(node.auditFile).find("request_too_large: http: chunk line or trailer too long"),
            std::string::npos);
  auto c = Conn::unix(node.socketPath());
  ASSERT_TRUE(c.has_value());
  auto r = c->exchange(hardening::get("/v1/health"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 200);
}

}  // namespace
