/*
 * Sends audit events to a file and to a local datagram socket, then reads both back and compares
 * them byte for byte. The test plays the system logger itself: it binds the socket and reads only
 * on request, so a full queue or an absent logger can be staged and the count of dropped messages
 * checked. A fixed instant and the UTC zone make the time stamps predictable. A last test covers
 * the fingerprint function, which shares nothing with the rest.
 */
#include "ha/audit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ha/json.h"
#include "support/support.h"

using testsupport::TempDir;

namespace {

// A closing newline adds no empty entry, and a last line without one still counts. A test that
// cares about the final newline has to check the text itself.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// 2025-03-01T09:30:00Z
const ha::TimePoint kInstant = std::chrono::sys_days{std::chrono::year{2025} / 3 / 1} + std::chrono::hours(9) +
                               std::chrono::minutes(30);

// A system logger that reads only when the test asks it to.
class Logger {
 public:
  // Messages can queue from the moment the constructor has bound the path; a send before that
  // finds no logger. The path must not exist yet, or bind fails.
  explicit Logger(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // copy() writes no terminator; the zeroed struct and the byte held back supply it. A path too
    // long for sun_path would be cut short here.
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path_;
  }
  // Closing leaves the socket's file behind. The tests declare their TempDir before the Logger, so
  // the directory is removed afterwards, file included.
  ~Logger() { ::close(fd_); }

  // Every datagram waiting in the queue.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    char buf[65536];
    // Each recv takes one whole datagram, so one entry is one message. MSG_DONTWAIT makes an empty
    // queue return -1, which ends the loop instead of blocking the test.
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT)) >= 0;) out.emplace_back(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// The framing syslog(3) uses on the local socket, in UTC for the test.
std::string framed(int priority, const std::string& text) {
  // The date is fixed text, so this only fits messages sent at kInstant. The priority is facility
  // times 8 plus severity: 30 is 3*8+6 (info) and 28 is 3*8+4 (warning).
  return "<" + std::to_string(priority) + ">Mar  1 09:30:00 talvo-ha[" + std::to_string(::getpid()) + "]: " + text;
}

class UtcZone : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};
// The variable exists only to make the call during static initialisation, ahead of the test run.
// GoogleTest takes ownership of the object and runs SetUp before the first test.
const auto* const kUtcZone = ::testing::AddGlobalTestEnvironment(new UtcZone);

// Tests that are not about the system log keep their messages to themselves.
struct NoLogger {
  // The order of the members matters: each initialiser uses the member above it, and the view in
  // sockets points into path.
  TempDir dir;
  std::string path = dir / "no-logger";
  std::string_view sockets[1] = {path};
  ha::SystemLog log{sockets};
};

}  // namespace

TEST(Audit, AppendsOneEscapedSortedLinePerEvent) {
  TempDir tmp;
  NoLogger none;
  const std::string path = tmp / "log/sub/audit.log";
  ha::audit(none.log, path, "apply", "node <a> & b\nsecond line", kInstant);
  ha::audit(none.log, path, "sync", "10.0.0.2:7443 ok", kInstant + std::chrono::seconds(1));

  EXPECT_EQ(testsupport::fileMode(tmp / "log"), 0750u);
  EXPECT_EQ(testsupport::fileMode(tmp / "log/sub"), 0750u);
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  const std::string text = testsupport::readFile(path);
  ASSERT_TRUE(text.ends_with("\n"));
  const auto got = lines(text);
  ASSERT_EQ(got.size(), 2u);

  // The newline in the detail is written as a backslash and an n, which keeps one event on one
  // line.
  EXPECT_EQ(got[0], R"({"detail":"node \u003ca\u003e \u0026 b\nsecond line","event":"apply","time":"2025-03-01T09:30:00Z"})");
  EXPECT_EQ(got[1], R"({"detail":"10.0.0.2:7443 ok","event":"sync","time":"2025-03-01T09:30:01Z"})");
}

TEST(Audit, ExistingFileKeepsItsModeAndFailuresStaySilent) {
  TempDir tmp;
  NoLogger none;
  // 0640 differs from the 0600 given to new files, so a mode change on append would show.
  testsupport::writeFile(tmp / "audit.log", "earlier\n", 0640);
  ha::audit(none.log, tmp / "audit.log", "start", "listening", kInstant);
  EXPECT_EQ(testsupport::fileMode(tmp / "audit.log"), 0640u);
  EXPECT_TRUE(testsupport::readFile(tmp / "audit.log").starts_with("earlier\n{\"detail\":\"listening\""));

  // Neither a directory in the file's place nor a file in a directory's place
  // is reported, and nothing is created.
  ::mkdir((tmp / "is-a-dir").c_str(), 0755);
  ha::audit(none.log, tmp / "is-a-dir", "error", "x", kInstant);
  testsupport::writeFile(tmp / "plain", "");
  ha::audit(none.log, tmp / "plain/audit.log", "error", "x", kInstant);
  EXPECT_EQ(testsupport::readFile(tmp / "plain"), "");
  ha::audit(none.log, "", "error", "no file at all", kInstant);
}

TEST(Audit, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir tmp;
  NoLogger none;
  const std::string path = tmp / "audit.log";
  constexpr int kThreads = 8, kEach = 50;
  // Long lines make it likelier that a write done in pieces would be caught mixing with another
  // thread's. The count of 8*50=400 lines catches lost ones.
  const std::string detail(2000, 'd');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ha::audit(none.log, path, "e" + std::to_string(t), detail, kInstant);
    });
  }
  for (auto& th : threads) th.join();
  const auto got = lines(testsupport::readFile(path));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& line : got) {
    auto v = ha::json::parse(line);
    ASSERT_TRUE(v.has_value()) << line.substr(0, 80);
    EXPECT_EQ(v->find("detail")->asString(), detail);
  }
}

TEST(SystemLog, SendsWhatSyslogWouldUnescaped) {
  TempDir tmp;
  Logger logger(tmp / "log");
  const std::string path = tmp / "log";
  const std::string_view sockets[] = {path};
  ha::SystemLog log(sockets);
  ha::audit(log, "", "apply", "node <a> & b\nsecond line", kInstant);
  // Unlike the file, the logger gets the angle brackets, ampersand and newline as they are. The
  // empty path leaves the socket as the only output to check.
  EXPECT_EQ(logger.drain(), std::vector<std::string>{framed(30, "apply: node <a> & b\nsecond line")});
  // A change taken back by itself stands out at severity warning.
  ha::audit(log, "", "revert", "seq=3 status=applied", kInstant);
  EXPECT_EQ(logger.drain(), std::vector<std::string>{framed(28, "revert: seq=3 status=applied")});

  // A day of one digit is padded with a blank, as syslog(3) does.
  log.send("start: listening", kInstant + std::chrono::days(9) + std::chrono::hours(14));
  auto got = logger.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("<30>Mar 10 23:30:00 talvo-ha[")) << got[0];

  // A message longer than loggers take is cut, never inside a character.
  log.send(std::string(ha::kMaxSystemLogMessage, 'x') + "\u00e9", kInstant);
  // The x's end one byte short of the limit and the accented letter takes two bytes in UTF-8, so
  // it would straddle the cut. It must go entirely, leaving a message one byte under the maximum.
  log.send(std::string(ha::kMaxSystemLogMessage - framed(30, "").size() - 1, 'x') + "\u00e9tail", kInstant);
  got = logger.drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size(), ha::kMaxSystemLogMessage);
  EXPECT_EQ(got[1], framed(30, std::string(ha::kMaxSystemLogMessage - framed(30, "").size() - 1, 'x')));
}

TEST(SystemLog, LoggerThatDoesNotReadNeverMakesACallerWait) {
  TempDir tmp;
  Logger logger(tmp / "log");
  const std::string path = tmp / "log";
  const std::string_view sockets[] = {path};
  ha::SystemLog log(sockets);
  // Must exceed what the socket's queue holds: the end of the test expects a notice of dropped
  // messages, so at least one has to be dropped.
  constexpr int kEvents = 200;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kEvents; ++i) ha::audit(log, tmp / "audit.log", "error", "event " + std::to_string(i), kInstant);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  // The file has every line; the logger took what fitted in its queue.
  EXPECT_EQ(lines(testsupport::readFile(tmp / "audit.log")).size(), static_cast<std::size_t>(kEvents));
  const auto queued = logger.drain();
  ASSERT_FALSE(queued.empty());
  EXPECT_EQ(queued.front(), framed(30, "error: event 0"));
  // Read before the next send, because delivering the notice sets the count back to zero.
  const std::uint64_t dropped = log.dropped();
  // Every event was either queued or counted: with 11 in the queue, dropped must be 189.
  EXPECT_EQ(dropped + queued.size(), static_cast<std::uint64_t>(kEvents));

  // Once it reads again, the count goes ahead of the next message, once.
  log.send("sync: after", kInstant);
  log.send("sync: later", kInstant);
  EXPECT_EQ(logger.drain(),
            (std::vector<std::string>{
                framed(28, std::to_string(dropped) + " audit messages were dropped while the system logger was not reading"),
                framed(30, "sync: after"), framed(30, "sync: later")}));
  EXPECT_EQ(log.dropped(), 0u);
}

TEST(SystemLog, MissingLoggerCountsAndTheNextSocketIsTried) {
  TempDir tmp;
  const std::string missing = tmp / "missing", present = tmp / "log";
  const std::string_view sockets[] = {missing, present};
  ha::SystemLog log(sockets);
  // Neither socket exists yet. Trying both for one message counts as one drop, not two.
  ha::audit(log, tmp / "audit.log", "start", "no logger yet", kInstant);
  EXPECT_EQ(log.dropped(), 1u);
  EXPECT_EQ(lines(testsupport::readFile(tmp / "audit.log")).size(), 1u);

  // The same SystemLog has to find this logger, so an earlier failure must not make it give up on
  // the path.
  Logger logger(present);
  log.send("start: logger up", kInstant);
  EXPECT_EQ(logger.drain(),
            (std::vector<std::string>{
                framed(28, "1 audit messages were dropped while the system logger was not reading"),
                framed(30, "start: logger up")}));
}

TEST(FingerprintString, PlainHexWithoutNormalisation) {
  struct Case {
    const char* text;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::fingerprintString(c.text), c.hex) << c.text;
  // Upper and lower case must give different results, since the text is hashed as it stands.
  EXPECT_NE(ha::fingerprintString("ABC"), ha::fingerprintString("abc"));
}
