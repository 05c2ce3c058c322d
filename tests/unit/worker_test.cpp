/*
 * Tests how the worker is confined and how its client talks to the monitor. The confinement tests
 * use real directories, users and processes: confinementFor takes a user and a root directory and
 * returns either the ids to run with or an error whose full text is compared, and confine applies
 * such a result in a forked child. The client tests give a MonitorClient one end of a socket pair
 * and play the monitor on the other, all on one thread, so the client advances only while the test
 * runs the io_context. Each exchange there spawns a call, reads its frame, cancels, checks that
 * nothing has completed, replies and waits.
 */
#include "ha/worker.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ha/config.h"
#include "support/support.h"

namespace {

// The root directory must be one the worker's user cannot change.
TEST(Confinement, RootDirectoryChecks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  passwd* pw = ::getpwnam(std::string(ha::kDefaultRunAs).c_str());
  ASSERT_NE(pw, nullptr) << "user " << ha::kDefaultRunAs << " missing (scripts/install-deps.sh creates it)";
  testsupport::TempDir tmp;
  const std::string dir = tmp / "empty";
  struct Case {
    const char* name;
    // Puts the entry under test at dir. The two writable cases call chmod after mkdir because
    // mkdir's mode is cut by the umask: with 022, 0575 would become 0555 and the group-write bit
    // would be lost.
    std::function<void()> make;
    std::string error;  // "" when accepted
  } cases[] = {
      {"missing", [] {}, "no such file or directory"},
      {"a file", [&] { testsupport::writeFile(dir, ""); }, "not a directory"},
      {"a link to a good directory", [&] { ::symlink("/", dir.c_str()); }, "not a directory"},
      {"owned by the user", [&] { ::mkdir(dir.c_str(), 0555); ::chown(dir.c_str(), pw->pw_uid, 0); }, "not owned by root"},
      {"group-writable", [&] { ::mkdir(dir.c_str(), 0575); ::chmod(dir.c_str(), 0575); }, "writable by others than root"},
      {"writable by all", [&] { ::mkdir(dir.c_str(), 0757); ::chmod(dir.c_str(), 0757); }, "writable by others than root"},
      {"root's, read-only to others", [&] { ::mkdir(dir.c_str(), 0755); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs the path free, since mkdir and symlink fail on an existing entry. remove_all
    // does not follow links, so after the link case it removes the link and leaves "/" alone.
    std::filesystem::remove_all(dir);
    c.make();
    auto got = ha::confinementFor(ha::kDefaultRunAs, dir);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->uid, pw->pw_uid);
      EXPECT_EQ(got->gid, pw->pw_gid);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "cannot confine the worker to " + dir + ": " + c.error);
    }
  }
}

// Once confined the worker can start no process: a fork fails for the limit.
TEST(Confinement, ConfinedWorkerCannotFork) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::TempDir tmp;
  const std::string root = tmp / "empty";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  auto c = ha::confinementFor(ha::kDefaultRunAs, root);
  ASSERT_TRUE(c) << c.error().text();
  // The forked child can report only through its exit status, so each outcome has its own code,
  // and 0 stands for the expected one.
  enum Outcome { kForkRefused = 0, kNotConfined, kForked, kOtherError };
  // Confinement is applied in a child so that the test process keeps its own rights for the tests
  // that follow.
  pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    if (!ha::confine(*c)) ::_exit(kNotConfined);
    pid_t child = ::fork();
    // If the fork does succeed, the grandchild leaves at once. Both use _exit, which skips exit
    // handlers and does not flush stdio buffers copied from the test process.
    if (child == 0) ::_exit(0);
    ::_exit(child > 0 ? kForked : errno == EAGAIN ? kForkRefused : kOtherError);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  // A child killed by a signal has no exit status to compare, so this must hold before WEXITSTATUS
  // is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kForkRefused);
}

// A user in root's group is refused whichever way it is in it; the same
// user otherwise is accepted.
TEST(Confinement, RefusesAUserInGroupZero) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "empty";
  // One acceptable root directory serves all the cases, which leaves the user's groups as the only
  // thing that differs between them.
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string error;  // after "run_as NAME: "; "" when accepted
  } cases[] = {
      {"primary group 0", {"--gid", "0"}, "its primary group is 0: the worker must not run in root's group"},
      {"member of group 0", {"--groups", "0"}, "it is a member of group 0: the worker must not run in root's group"},
      {"a group of its own", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempUser user(c.options);
    // The skip returns from the whole test, so the remaining cases do not run either.
    if (!user.made()) GTEST_SKIP() << user.error();
    auto got = ha::confinementFor(user.name(), root);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The new user's group id is not known beforehand, so the test only requires that it is not
      // 0.
      EXPECT_NE(got->gid, 0u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "run_as " + user.name() + ": " + c.error);
    }
  }
}

}  // namespace

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// The worker's client against a fake monitor: the test reads the worker's
// frames and writes the monitor's replies on the other end of the channel.
class MonitorClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    monitorEnd = fds[1];
    client = std::make_unique<ha::MonitorClient>(ioc, fds[0]);
    client->start([] {}, [] {});
  }
  void TearDown() override { ::close(monitorEnd); }

  // Returns the next frame the client sent. The poll comes first because the reads block and the
  // client shares this thread: without it a frame still waiting to be written would never arrive.
  // The checks are EXPECT because ASSERT cannot be used in a function that returns a value; after
  // a failed decode the caller gets a default message.
  ha::privmsg::WorkerMessage readFrame() {
    ioc.poll();
    std::string header(ha::privmsg::kFrameHeaderBytes, '\0');
    EXPECT_EQ(::read(monitorEnd, header.data(), header.size()), static_cast<ssize_t>(header.size()));
    // A length that frameLength rejects gives an empty body, so decoding is still attempted.
    std::string body(ha::privmsg::frameLength(header, ha::privmsg::kMaxWorkerFrameBytes).value_or(0), '\0');
    EXPECT_EQ(::read(monitorEnd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    auto m = ha::privmsg::decodeWorkerMessage(body);
    EXPECT_TRUE(m) << (m ? "" : m.error().text());
    return m ? *m : ha::privmsg::WorkerMessage{};
  }
  void reply(const ha::privmsg::Reply& r) {
    std::string frame = ha::privmsg::encode(ha::privmsg::MonitorMessage(r));
    ASSERT_EQ(::write(monitorEnd, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
  }
  // Runs the loop until `done` or the time-out.
  void runUntil(const std::function<bool()>& done) {
    // Each wait lasts at most 50ms, so done is tested again even when no handler runs. Reaching
    // the five seconds is not reported here; callers must assert their condition afterwards.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < until) ioc.run_one_for(50ms);
  }

  // Declared before client so that it is destroyed after it, as the client is constructed on this
  // context.
  asio::io_context ioc;
  int monitorEnd = -1;
  std::unique_ptr<ha::MonitorClient> client;
};

// A call cancelled while the monitor completes it reports what the monitor
// did, not "cancelled": the reply that crosses the cancellation decides.
TEST_F(MonitorClientTest, ACancelledCallEndsWithTheMonitorsReply) {
  struct Case {
    const char* name;
    bool ok;
    std::string text;  // what the monitor replies, and then what the call returns
  } cases[] = {
      {"helper finished before it could be killed", true, R"({"status":"applied"})"},
      {"helper killed", false, "configuration helper failed: killed"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal cancel;
    std::optional<ha::Result<std::string>> got;
    // The slot is bound to the completion handler, which is how co_spawn picks it up, so
    // cancel.emit reaches the running call. The call's frame is written once readFrame polls the
    // context.
    asio::co_spawn(ioc, client->runHelper(ha::HelperAction::Apply, "{}", ha::kNoDeadline),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, ha::Result<std::string> r) {
                     got.emplace(std::move(r));
                   }));
    auto call = readFrame();
    ASSERT_TRUE(std::holds_alternative<ha::privmsg::HelperCall>(call));
    std::uint32_t id = std::get<ha::privmsg::HelperCall>(call).id;
    // Terminal is the one cancellation type a coroutine started by co_spawn reacts to by default.
    cancel.emit(asio::cancellation_type::terminal);
    auto asked = readFrame();
    ASSERT_TRUE(std::holds_alternative<ha::privmsg::HelperCancel>(asked));
    // The cancel request must carry the id of the call it refers to, the same id the reply uses
    // below.
    EXPECT_EQ(std::get<ha::privmsg::HelperCancel>(asked).id, id);
    // Gives a call that would end early the chance to do so, otherwise the check after it would
    // prove little.
    ioc.poll();
    EXPECT_FALSE(got) << "the call ended before the monitor replied";
    reply({id, c.ok, c.text});
    runUntil([&] { return got.has_value(); });
    ASSERT_TRUE(got);
    EXPECT_EQ(got->has_value(), c.ok);
    // The first star opens the optional, the second the Result. The reply's text must come back
    // unchanged either way: as the value {"status":"applied"} in the first case, as the error text
    // in the second.
    EXPECT_EQ(*got ? **got : got->error().text(), c.text);
  }

  // A nonce the monitor recorded counts as recorded, cancelled or not.
  asio::cancellation_signal cancel;
  std::optional<ha::Status> accepted;
  asio::co_spawn(ioc, client->acceptNonce("0123456789abcdef", std::chrono::system_clock::now()),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, ha::Status s) { accepted = s; }));
  auto call = readFrame();
  ASSERT_TRUE(std::holds_alternative<ha::privmsg::NonceCall>(call));
  cancel.emit(asio::cancellation_type::terminal);
  ioc.poll();
  EXPECT_FALSE(accepted);
  // A Status has no text to return on success, so the reply carries only the id and the ok flag.
  reply({std::get<ha::privmsg::NonceCall>(call).id, true, {}});
  runUntil([&] { return accepted.has_value(); });
  ASSERT_TRUE(accepted);
  EXPECT_TRUE(*accepted) << accepted->error().text();
}

}  // namespace
