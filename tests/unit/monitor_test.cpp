// The monitor against a fake worker: a child that only waits, and the test
// writing on the worker's end of the channel, as a worker taken over would.
#include "ha/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <optional>
#include <thread>

#include "ha/audit.h"
#include "ha/fs.h"
#include "ha/json.h"
#include "ha/nonce.h"
#include "ha/privmsg.h"
#include "ha/types.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using namespace ha::privmsg;

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override { finish(); }

  // `inWorker` runs in the fake worker, which leads a group of its own as
  // serve's worker does.
  void start(const std::function<void()>& inWorker = {}) {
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
      ::setpgid(0, 0);
      if (inWorker) inWorker();
      for (;;) ::pause();
    }
    ::setpgid(worker, worker);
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
      {"unknown type", header(5) + std::string("\x09\0\0\0\1", 5), "stopped the worker: privmsg: unknown message type 9"},
      {"a reload answer nobody asked for", encode(WorkerMessage(ReloadDone{true, ""})),
       "stopped the worker: privmsg: reload answer without a reload"},
      {"nonce over its bound, trailing garbage",
       encode(WorkerMessage(NonceCall{2, std::chrono::system_clock::now(), std::string(300, 'n')})),
       "stopped the worker: privmsg: nonce longer than 257 bytes"},
      {"audit detail over its bound", encode(WorkerMessage(AuditCall{2, "error", std::string(kMaxAuditDetailBytes + 1, 'd')})),
       "stopped the worker: privmsg: audit detail longer than 8192 bytes"},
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

// A process is gone once it cannot be signalled or is a zombie waiting for
// the init process, which reaps orphans.
bool gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// What the worker started goes with it, whether the monitor refuses the
// worker or the worker ends on its own: its whole process group is killed.
TEST_F(MonitorTest, EndsTheWorkersWholeProcessGroup) {
  struct Case {
    const char* name;
    bool workerExits;
    std::string error;
  } cases[] = {
      {"refused", false, "stopped the worker: privmsg: unknown message type 9"},
      {"exits on its own", true, "worker exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    finish();
    int pids[2];
    ASSERT_EQ(::pipe(pids), 0);
    start([&] {
      pid_t child = ::fork();
      if (child == 0) {
        // Holds nothing of the channel, as a child of the worker that outlives it would not need to.
        ::close(monitorEnd);
        ::close(workerEnd);
        for (;;) ::pause();
      }
      [[maybe_unused]] ssize_t n = ::write(pids[1], &child, sizeof child);
      if (c.workerExits) ::_exit(1);
    });
    ::close(pids[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(pids[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pids[0]);
    ASSERT_GT(child, 0);
    if (c.workerExits) {
      ::close(workerEnd);
      workerEnd = -1;
    } else {
      sendRaw(header(5) + std::string("\x09\0\0\0\1", 5));
    }
    auto served = run();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().text(), c.error);
    EXPECT_TRUE(testsupport::waitFor([&] { return gone(child); }, 5s)) << "the worker's child " << child << " lives on";
    ::kill(child, SIGKILL);
  }
}

// A worker that keeps calling and never reads its replies: the monitor holds
// them up to its bound, then refuses the worker instead of holding more.
TEST_F(MonitorTest, RefusesAWorkerThatLeavesItsRepliesUnread) {
  constexpr std::size_t kReplyBytes = 12 * 1024 * 1024;
  constexpr std::uint32_t kCalls = kMaxUnreadBytes / kReplyBytes + 3;
  testsupport::writeFile(cfg.phpHelper, "<?php echo str_repeat('x', " + std::to_string(kReplyBytes) + ");\n");
  for (std::uint32_t id = 1; id <= kCalls; ++id)
    sendRaw(encode(WorkerMessage(HelperCall{id, ha::HelperAction::State, 30000ms, "{}"})));
  auto served = std::async(std::launch::async, [&] { return run(); });
  // Without the bound the monitor would hold every reply for ever: end it.
  if (served.wait_for(60s) != std::future_status::ready) {
    ::kill(worker, SIGKILL);
    ::close(workerEnd);
    workerEnd = -1;
  }
  auto result = served.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "stopped the worker: privmsg: more than " + std::to_string(kMaxUnreadBytes) +
                                       " bytes of replies unread by the worker");
}

// A flood of audit events reaches the log up to the burst; what is dropped is
// counted on the line before the next event that gets through.
TEST_F(MonitorTest, HoldsTheWorkersAuditEventsToTheRateLimit) {
  constexpr std::uint32_t kFlood = 1000;
  const std::string detail(kMaxAuditDetailBytes, 'x');
  std::optional<ha::Status> served;
  std::thread monitor([&] { served = run(); });
  std::promise<void> floodAnswered;
  std::thread reader([&] {
    for (std::uint32_t i = 0; i < kFlood; ++i) readReply();
    floodAnswered.set_value();
    readReply();
  });
  std::string flood;
  for (std::uint32_t id = 1; id <= kFlood; ++id) flood += encode(WorkerMessage(AuditCall{id, "error", detail}));
  sendRaw(flood);
  floodAnswered.get_future().wait();
  // The bucket refills at its rate: a short line fits again soon after.
  std::this_thread::sleep_for(300ms);
  sendRaw(encode(WorkerMessage(AuditCall{kFlood + 1, "apply", "after the flood"})));
  reader.join();
  ::kill(worker, SIGKILL);
  ::close(workerEnd);
  workerEnd = -1;
  monitor.join();

  // Flood lines, then the count, then the line after; a slow run may have let
  // the rate admit a flood line or two later, each behind its own count.
  std::istringstream log(testsupport::readFile(cfg.auditFile));
  std::vector<ha::json::Object> lines;
  for (std::string line; std::getline(log, line);) {
    auto record = ha::json::parse(line);
    ASSERT_TRUE(record && record->isObject()) << line;
    lines.push_back(record->asObject());
  }
  ASSERT_GE(lines.size(), 3u);
  std::uint64_t written = 0, dropped = 0;
  const std::string suffix = " audit events of the worker were dropped: over the rate limit";
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    std::string event = ha::stringValue(&lines[i], "event"), text = ha::stringValue(&lines[i], "detail");
    if (event == "error" && text == detail) {
      ++written;
    } else {
      ASSERT_EQ(event, "audit_dropped");
      ASSERT_TRUE(text.ends_with(suffix)) << text;
      dropped += std::stoull(text);
    }
  }
  EXPECT_EQ(ha::stringValue(&lines[lines.size() - 2], "event"), "audit_dropped");
  EXPECT_EQ(ha::stringValue(&lines.back(), "detail"), "after the flood");
  EXPECT_EQ(written + dropped, kFlood);
  // The burst, and at most a few more lines that the rate refilled meanwhile.
  const std::size_t lineCost = detail.size() + std::string_view("error").size() + 64;
  EXPECT_GE(written, ha::kWorkerAuditBurstBytes / lineCost);
  EXPECT_LE(written, ha::kWorkerAuditBurstBytes / lineCost + 3);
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

// A nonce call that waits for the replay store's lock (another writer of its
// directory holds it) holds up none of the calls after it; the worker that
// goes away meanwhile leaves no wait behind.
TEST_F(MonitorTest, ANonceCallWaitingForTheLockHoldsUpNoOtherCall) {
  const int held = ::open((tmp / std::string(ha::kWriterLockName)).c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  std::optional<ha::Status> served;
  std::thread monitor([&] { served = run(); });
  sendRaw(encode(WorkerMessage(NonceCall{1, std::chrono::system_clock::now(), "0123456789abcdef0123"})));
  sendRaw(encode(WorkerMessage(NonceCall{2, std::chrono::system_clock::now(), "another-nonce-0123456789"})));
  sendRaw(encode(WorkerMessage(HelperCall{3, ha::HelperAction::State, 5000ms, "{}"})));
  sendRaw(encode(WorkerMessage(AuditCall{4, "error", "while the nonces wait"})));
  std::vector<std::uint32_t> order;
  for (int i = 0; i < 2; ++i) order.push_back(readReply().id);
  std::sort(order.begin(), order.end());
  EXPECT_EQ(order, (std::vector<std::uint32_t>{3, 4})) << "answered while the nonce calls wait";

  ::close(held);
  Reply first = readReply();
  Reply second = readReply();
  EXPECT_EQ(first.id, 1u) << "nonce calls are answered in the order they came";
  EXPECT_EQ(second.id, 2u);
  EXPECT_TRUE(first.ok && second.ok) << first.text << second.text;
  EXPECT_NE(testsupport::readFile(cfg.nonceFile).find(ha::fingerprintString("another-nonce-0123456789")),
            std::string::npos);

  // Gone while a nonce call waits: the monitor returns without waiting it out.
  const int heldAgain = ::open((tmp / std::string(ha::kWriterLockName)).c_str(), O_RDONLY);
  ASSERT_EQ(::flock(heldAgain, LOCK_EX), 0);
  sendRaw(encode(WorkerMessage(NonceCall{5, std::chrono::system_clock::now(), "left-behind-0123456789"})));
  ::kill(worker, SIGKILL);
  ::close(workerEnd);
  workerEnd = -1;
  monitor.join();
  ::close(heldAgain);
  ASSERT_TRUE(served && !*served);
  EXPECT_EQ(served->error().text(), "worker killed by signal 9 (" + std::string(::strsignal(SIGKILL)) + ")");
  EXPECT_EQ(testsupport::readFile(cfg.nonceFile).find(ha::fingerprintString("left-behind-0123456789")),
            std::string::npos);
}

}  // namespace
