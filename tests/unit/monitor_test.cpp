// The monitor against a fake worker: a child that only waits, and the test
// writing on the worker's end of the channel, as a worker taken over would.
#include "ha/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "ha/audit.h"
#include "ha/nonce.h"
#include "ha/privmsg.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using namespace ha::privmsg;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { finish(); }

  void start() {
    cfg.auditFile = tmp / "audit.log";
    cfg.nonceFile = tmp / "nonces.json";
    cfg.phpHelper = tmp / "helper.php";
    testsupport::writeFile(cfg.phpHelper, "<?php echo '{}';\n");
    testsupport::writeFile(cfg.nonceFile, R"({"schema_version":1,"nonces":{}})");
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    monitorEnd = fds[0];
    workerEnd = fds[1];
    worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
      for (;;) ::pause();
    }
  }
  void finish() {
    if (workerEnd >= 0) ::close(workerEnd);
    workerEnd = -1;
    // runMonitor has reaped it; this only matters when a test failed early.
    ::kill(worker, SIGKILL);
    ::waitpid(worker, nullptr, WNOHANG);
  }

  void sendRaw(const std::string& bytes) { ASSERT_EQ(::write(workerEnd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

  // The reply to one call, read back on the worker's end.
  Reply readReply() {
    std::string header(kFrameHeaderBytes, '\0');
    EXPECT_EQ(::read(workerEnd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    auto n = frameLength(header, kMaxMonitorFrameBytes);
    std::string body(n.value_or(0), '\0');
    std::size_t got = 0;
    while (got < body.size()) {
      ssize_t r = ::read(workerEnd, body.data() + got, body.size() - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    auto m = decodeMonitorMessage(body);
    EXPECT_TRUE(m && std::holds_alternative<Reply>(*m));
    return m ? std::get<Reply>(*m) : Reply{};
  }

  ha::Status run() {
    auto nonces = ha::newNonceStore(cfg.nonceFile);
    auto clock = ha::systemClock();
    ha::SystemLog systemLog;
    auto ops = ha::directOps(cfg, *nonces, systemLog, clock);
    return ha::runMonitor(worker, monitorEnd, *ops, clock, ha::StopToken{}, 10s);
  }

  std::unique_ptr<testsupport::TempDir> dir = std::make_unique<testsupport::TempDir>();
  testsupport::TempDir& tmp = *dir;
  ha::Config cfg = ha::defaultConfig();
  int monitorEnd = -1;
  int workerEnd = -1;
  pid_t worker = -1;
};

std::string header(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// What a valid call did stays done; the bad message after it is served in no
// part, kills the worker and is the monitor's error.
TEST_F(MonitorTest, MalformedOrOversizedMessageEndsTheWorker) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"oversized", header(kMaxWorkerFrameBytes + 1),
       "stopped the worker: privmsg: message of " + std::to_string(kMaxWorkerFrameBytes + 1) +
           " bytes is over the limit of " + std::to_string(kMaxWorkerFrameBytes)},
      {"unknown type", header(5) + std::string("\x07\0\0\0\1", 5), "stopped the worker: privmsg: unknown message type 7"},
      {"nonce over its bound, trailing garbage",
       encode(WorkerMessage(NonceCall{2, std::chrono::system_clock::now(), std::string(300, 'n')})),
       "stopped the worker: privmsg: nonce longer than 257 bytes"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    sendRaw(encode(WorkerMessage(AuditCall{1, "error", "before the bad message"})));
    sendRaw(c.bytes);
    auto served = run();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), c.error);
    Reply audit = readReply();
    EXPECT_EQ(audit.id, 1u);
    EXPECT_TRUE(audit.ok);
    EXPECT_NE(testsupport::readFile(cfg.auditFile).find("before the bad message"), std::string::npos);
    EXPECT_EQ(testsupport::readFile(cfg.nonceFile), R"({"schema_version":1,"nonces":{}})");
    // Reaped, killed: the pid is no longer a child of ours.
    EXPECT_EQ(::waitpid(worker, nullptr, WNOHANG), -1);
    finish();
    start();
  }
}

TEST_F(MonitorTest, ServesTheThreeOperationsAndNamesTheWorkersEnd) {
  std::optional<ha::Status> served;
  std::thread monitor([&] { served = run(); });
  sendRaw(encode(WorkerMessage(HelperCall{1, ha::HelperAction::State, 5000ms, "{}"})));
  sendRaw(encode(WorkerMessage(NonceCall{2, std::chrono::system_clock::now(), "0123456789abcdef0123"})));
  sendRaw(encode(WorkerMessage(NonceCall{3, std::chrono::system_clock::now(), "0123456789abcdef0123"})));
  sendRaw(encode(WorkerMessage(NonceCall{4, std::chrono::system_clock::now(), std::string(257, 'n')})));
  // Replies come in the order the operations finish; the nonces are answered
  // at once, the helper later.
  std::map<std::uint32_t, Reply> replies;
  for (int i = 0; i < 4; ++i) {
    Reply r = readReply();
    replies[r.id] = r;
  }
  EXPECT_TRUE(replies[1].ok);
  EXPECT_EQ(replies[1].text, "{}");
  EXPECT_TRUE(replies[2].ok);
  EXPECT_EQ(replies[3].text, "replayed request nonce");
  EXPECT_EQ(replies[4].text, "nonce length is invalid");
  ::kill(worker, SIGKILL);
  ::close(workerEnd);
  workerEnd = -1;
  monitor.join();
  ASSERT_TRUE(served && !*served);
  EXPECT_EQ(served->error().text(), "worker killed by signal 9 (" + std::string(::strsignal(SIGKILL)) + ")");
}

}  // namespace
