#include "ha/worker.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <functional>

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
  enum Outcome { kForkRefused = 0, kNotConfined, kForked, kOtherError };
  pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    if (!ha::confine(*c)) ::_exit(kNotConfined);
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::_exit(child > 0 ? kForked : errno == EAGAIN ? kForkRefused : kOtherError);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), kForkRefused);
}

// A user in root's group is refused whichever way it is in it; the same
// user otherwise is accepted.
TEST(Confinement, RefusesAUserInGroupZero) {
  testsupport::TempDir tmp;
  const std::string root = tmp / "empty";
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
    if (!user.made()) GTEST_SKIP() << user.error();
    auto got = ha::confinementFor(user.name(), root);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_NE(got->gid, 0u);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "run_as " + user.name() + ": " + c.error);
    }
  }
}

}  // namespace
