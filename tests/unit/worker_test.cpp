#include "ha/worker.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
