// The replay store's directory in the hands of local users: one who may
// merely read it cannot hold applies up, and an apply that waits for another
// writer holds up no other request.
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ha/audit.h"
#include "ha/fs.h"
#include "hardening_node.h"

namespace hardening {
namespace {

TEST(HardeningLocal, AReaderOfTheNonceDirectoryCannotHoldAppliesUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  Node node;
  const std::string varDir = node.path("var");
  ASSERT_EQ(::chmod(ha::dirName(varDir).c_str(), 0755), 0);
  ASSERT_TRUE(ha::makeDirs(varDir, 0755));
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto first = postApply(node, "before-the-local-user-came");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;

  // Everything such a user can lock there, held until the test ends.
  testsupport::AsNobody user([&] {
    const int dir = ::open(varDir.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir < 0 || ::flock(dir, LOCK_EX | LOCK_NB) != 0) return std::string("cannot lock the directory");
    const std::string lock = varDir + "/" + std::string(ha::kWriterLockName);
    if (::open(lock.c_str(), O_RDONLY | O_NONBLOCK) >= 0) return "opened " + lock;
    return std::string();
  });
  ASSERT_EQ(user.result(), "");

  auto applied = postApply(node, "while-a-local-user-holds-the-directory");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->status, 200) << applied->body;
  EXPECT_NE(testsupport::readFile(node.nonceFile).find(ha::fingerprintString("while-a-local-user-holds-the-directory")),
            std::string::npos);
}

// Another writer of the directory (one that has stopped) holds the lock for
// longer than the wait: the apply is refused at the end of it as before,
// and state and health are answered while it waits.
TEST(HardeningLocal, AnApplyWaitingForTheNonceLockHoldsUpNoOtherRequest) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.start());
  auto first = postApply(node, "before-the-lock-was-taken");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200) << first->body;

  const std::string varDir = node.path("var");
  const int held = ::open((varDir + "/" + std::string(ha::kWriterLockName)).c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  auto waiting = Conn::unix(node.socketPath());
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(waiting->send(post("/v1/apply", applyBody("while-another-writer-holds-the-lock"))));
  for (const char* path : {"/v1/state", "/v1/health", "/v1/diagnostics"}) {
    SCOPED_TRACE(path);
    auto c = Conn::unix(node.socketPath());
    ASSERT_TRUE(c);
    auto r = c->exchange(get(path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }
  pollfd p{waiting->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the apply was answered before the requests that came after it";

  auto refused = waiting->read();
  ::close(held);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 409);
  EXPECT_NE(refused->body.find(R"("errors":["replay_rejected: lock )" + varDir + R"(: resource temporarily unavailable"])"),
            std::string::npos)
      << refused->body;
  EXPECT_TRUE(node.running());
}

}  // namespace
}  // namespace hardening
