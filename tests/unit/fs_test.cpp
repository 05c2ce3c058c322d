/*
 * Exercises the file helpers on real temporary directories and compares modes, contents and exact
 * error texts. The largest group covers writeAtomic, which creates missing parents, takes turns
 * with other writers through a lock file in the target's directory, fills a new file at the
 * target's name plus .tmp and renames it over the target. Tests plant files, links, FIFOs and lock
 * holders at the temporary and lock names and then check both the result and an unrelated victim
 * file. The umask is process-wide state, so tests that depend on it set it through a guard.
 */
#include "ha/fs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "support/support.h"

namespace {

using testsupport::TempDir;

// Restores the process umask however the test ends.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, and that is what old_ keeps for the destructor. The mask
  // applies to the whole process, so files made by other threads are affected too while a guard
  // lives.
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

// Works on the text alone, so none of these paths has to exist. A ".." cancels the name before it;
// with nothing left to cancel it is kept in a relative path and dropped at the root. In
// "a/../b/../.." the first two cancel a and b and the third remains, giving "..", while
// "/../a/../../b" ends as "/b".
TEST(FsCleanPath, MatchesLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b///c", "a/b/c"},
      {"./a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"a/../b/../..", ".."},
      {"/..", "/"},
      {"/../a/../../b", "/b"},
      {"/var/db/talvo/ha/", "/var/db/talvo/ha"},
      {"abc/def/../../..", ".."},
  };
  for (const auto& c : cases) EXPECT_EQ(ha::cleanPath(c.in), c.want) << "in: \"" << c.in << "\"";
}

// joinPath cleans its result, so ".." in the second part climbs out of the first, and a leading
// slash there does not restart at the root. Two empty parts give an empty string, unlike
// cleanPath(""), which gives ".".
TEST(FsJoinAndDir, Table) {
  EXPECT_EQ(ha::joinPath("/var/db/talvo/ha", "node.crt"), "/var/db/talvo/ha/node.crt");
  EXPECT_EQ(ha::joinPath("/var/db/talvo/ha/", "/peer.crt"), "/var/db/talvo/ha/peer.crt");
  EXPECT_EQ(ha::joinPath("", "a/./b"), "a/b");
  EXPECT_EQ(ha::joinPath("a", ""), "a");
  EXPECT_EQ(ha::joinPath("", ""), "");
  EXPECT_EQ(ha::joinPath("a/b", "../c"), "a/c");

  // What follows the last slash is cut off before cleaning: "a/b/" has nothing after it and gives
  // "a/b", and "a//b//c" loses c and its doubled slashes.
  struct Case {
    const char* in;
    const char* want;
  } dirs[] = {
      {"", "."}, {"file", "."}, {"/file", "/"}, {"/a/b/c.json", "/a/b"}, {"a/b/", "a/b"}, {"a//b//c", "a/b"}, {"/", "/"},
  };
  for (const auto& c : dirs) EXPECT_EQ(ha::dirName(c.in), c.want) << "in: \"" << c.in << "\"";
}

TEST(FsReadFile, ContentAndErrors) {
  TempDir dir;
  // The size is beyond a usual single read buffer and the content holds a NUL byte, so a reader
  // that stops after one block or treats the data as a C string would fail here.
  std::string big(200000, 'x');
  big[123456] = '\0';
  testsupport::writeFile(dir / "big", big);
  auto got = ha::readFile(dir / "big");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, big);

  testsupport::writeFile(dir / "empty", "");
  // value_or separates the two outcomes: a failed read would give "x", an empty file must give an
  // empty string.
  EXPECT_EQ(ha::readFile(dir / "empty").value_or("x"), "");

  auto missing = ha::readFile(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotFound());

  // Opening a directory read-only succeeds and the read is what fails, so the text begins with
  // "read" and not "open".
  auto isDir = ha::readFile(dir.path());
  ASSERT_FALSE(isDir);
  EXPECT_EQ(isDir.error().text(), "read " + dir.path() + ": is a directory");
  EXPECT_FALSE(isDir.error().isNotFound());
}

TEST(FsMakeDirs, CreatesParentsLeavesExistingAndRefusesFiles) {
  TempDir dir;
  // 022 takes no bits from 0750, so the modes seen below are exactly those requested.
  UmaskGuard umask(022);
  ASSERT_TRUE(ha::makeDirs(dir / "a/b/c", 0750));
  EXPECT_EQ(testsupport::fileMode(dir / "a"), 0750u);
  EXPECT_EQ(testsupport::fileMode(dir / "a/b/c"), 0750u);

  // 0711 differs from the requested 0750, so a makeDirs that reset the mode of parents it finds
  // would be noticed. The next path also ends in a slash, which must not count as a further
  // component.
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0711), 0);
  ASSERT_TRUE(ha::makeDirs(dir / "a/b/d/", 0750));
  EXPECT_EQ(testsupport::fileMode(dir / "a"), 0711u) << "an existing directory must be left alone";
  EXPECT_TRUE(ha::pathExists(dir / "a/b/d"));

  testsupport::writeFile(dir / "f", "x");
  auto st = ha::makeDirs(dir / "f", 0750);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "f") + ": not a directory");
  // The error names f, the component in the way, and not the deeper path that was asked for.
  st = ha::makeDirs(dir / "f/sub", 0750);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "f") + ": not a directory");
}

TEST(FsWriteAtomic, ExactModesWhateverTheUmask) {
  // A umask takes bits away at creation: 077 would turn 0644 into 0600, and 0777 would leave none
  // at all. Passing the mode to open is therefore not enough for these results, and the same goes
  // for the 0750 of new parents.
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{077, 0644}, {0, 0600}, {027, 0644}, {0777, 0600}};
  for (const auto& c : cases) {
    // Created before the guard, so the 0777 row cannot strip the rights of the temporary directory
    // itself.
    TempDir dir;
    UmaskGuard umask(c.umask);
    const std::string path = dir / "x/y/file";
    ASSERT_TRUE(ha::writeAtomic(path, "data", c.mode));
    EXPECT_EQ(testsupport::fileMode(path), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(testsupport::readFile(path), "data");
    EXPECT_FALSE(testsupport::exists(path + ".tmp"));
    EXPECT_EQ(testsupport::fileMode(dir / "x"), 0750u) << "umask " << std::oct << c.umask;
    EXPECT_EQ(testsupport::fileMode(dir / "x/y"), 0750u) << "umask " << std::oct << c.umask;
  }
}

TEST(FsWriteAtomic, ParentsAre0750AndExistingContentIsReplaced) {
  TempDir dir;
  UmaskGuard umask(022);
  const std::string path = dir / "p/q/file";
  // Longer than its replacement: overwriting in place without truncation would leave its tail
  // behind "second".
  ASSERT_TRUE(ha::writeAtomic(path, "first, longer content", 0600));
  EXPECT_EQ(testsupport::fileMode(dir / "p"), 0750u);
  EXPECT_EQ(testsupport::fileMode(dir / "p/q"), 0750u);

  // A leftover temporary file with wider rights and stale bytes must not leak into the result.
  testsupport::writeFile(path + ".tmp", "stale stale stale stale stale", 0666);
  // Gives the leftover 0666 even if the umask of 022 narrowed it at creation.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(ha::writeAtomic(path, "second", 0600));
  EXPECT_EQ(testsupport::readFile(path), "second");
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_FALSE(testsupport::exists(path + ".tmp"));
}

TEST(FsWriteAtomic, ErrorsNameOperationAndPath) {
  TempDir dir;
  testsupport::writeFile(dir / "file", "x");
  auto st = ha::writeAtomic(dir / "file/child", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "file") + ": not a directory");

  // A directory at the temporary name is not cleared away as a file or link would be. The write
  // fails there, before the target comes into being.
  ASSERT_TRUE(ha::makeDirs(dir / "busy.tmp", 0750));
  st = ha::writeAtomic(dir / "busy", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + (dir / "busy.tmp") + ": is a directory");
  EXPECT_FALSE(testsupport::exists(dir / "busy"));
}

TEST(FsWriteAtomic, PermissionErrors) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission checks do not apply to root";
  TempDir dir;
  ASSERT_TRUE(ha::makeDirs(dir / "ro", 0750));
  // 0550 allows lookup but no new entries. The error names whatever could not be created: the
  // temporary file, or the missing parent when one has to be made first.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0550), 0);
  auto st = ha::writeAtomic(dir / "ro/file", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + (dir / "ro/file.tmp") + ": permission denied");

  st = ha::writeAtomic(dir / "ro/sub/file", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + (dir / "ro/sub") + ": permission denied");
  ::chmod((dir / "ro").c_str(), 0750);
}

TEST(FsWriteAtomic, RenameFailureKeepsOrRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory at the target makes the rename fail on every POSIX system.
  const std::string path = dir / "target";
  ASSERT_TRUE(ha::makeDirs(path + "/inner", 0750));

  auto st = ha::writeAtomic(path, "x", 0600);
  ASSERT_FALSE(st);
  // rfind from position 0 matches only at the start of the text. The reason after the last colon
  // is left open because systems may report different errors for this rename.
  EXPECT_EQ(st.error().text().rfind("rename " + path + ".tmp " + path + ": ", 0), 0u) << st.error().text();
  EXPECT_TRUE(testsupport::exists(path + ".tmp"));

  // The temporary file of the first attempt is still there. This call replaces it and, with the
  // option set, removes its own after the rename fails; by default the file stays.
  st = ha::writeAtomic(path, "x", 0600, {.removeTempOnRenameFailure = true});
  ASSERT_FALSE(st);
  EXPECT_FALSE(testsupport::exists(path + ".tmp"));
}

TEST(FsWriteAtomic, SymbolicLinkAtTheTemporaryNameIsNeverFollowed) {
  TempDir dir;
  const std::string path = dir / "conf/ha.json";
  ASSERT_TRUE(ha::writeAtomic(path, "old", 0600));
  const std::string victim = dir / "victim";
  testsupport::writeFile(victim, "precious", 0644);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);

  ASSERT_TRUE(ha::writeAtomic(path, "new", 0600));
  EXPECT_EQ(testsupport::readFile(path), "new");
  EXPECT_EQ(testsupport::fileMode(path), 0600u);
  EXPECT_EQ(testsupport::readFile(victim), "precious");
  EXPECT_EQ(testsupport::fileMode(victim), 0644u);
  struct stat st {};
  // lstat looks at the name itself, so it would succeed for a link still lying there, even a
  // dangling one.
  EXPECT_NE(::lstat((path + ".tmp").c_str(), &st), 0) << "the link is gone with the write";
}

TEST(FsWriteAtomic, WritersTakeTurnsUnderTheLockFile) {
  TempDir dir;
  const std::string path = dir / "ha.json";
  ASSERT_TRUE(ha::writeAtomic(path, "old", 0600));
  // The first write created the lock file and leaves it in place, which is why the open below
  // works without O_CREAT.
  EXPECT_EQ(testsupport::fileMode(dir / std::string(ha::kWriterLockName)), 0600u);
  // Another process's writer, as far as flock can tell: its own open of the lock file.
  int held = ::open((dir / std::string(ha::kWriterLockName)).c_str(), O_RDONLY);
  // An flock lock belongs to the open file description and not to the process, so this one
  // conflicts with the writer's own open although both are in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  // tryWriteAtomic gives up at once, and the LockBusy fact lets a caller tell a held lock from
  // other failures. writeAtomic, further down, waits instead.
  auto busy = ha::tryWriteAtomic(path, "new", 0600);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "lock " + dir.path() + ": resource temporarily unavailable");
  EXPECT_NE(busy.error().fact<ha::LockBusy>(), nullptr);
  EXPECT_EQ(testsupport::readFile(path), "old");

  constexpr auto kHeld = std::chrono::milliseconds(300);
  // The content is checked before held is closed, since closing releases the lock and lets the
  // waiting writer go on.
  std::thread release([&] {
    std::this_thread::sleep_for(kHeld);
    EXPECT_EQ(testsupport::readFile(path), "old") << "written while another writer held the lock";
    ::close(held);
  });
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(ha::writeAtomic(path, "new", 0600));
  EXPECT_GE(std::chrono::steady_clock::now() - begin, kHeld);
  release.join();
  EXPECT_EQ(testsupport::readFile(path), "new");
}

// A local user who may only read the directory holds every lock open to
// such a user (the directory's own, the lock file's if it could open it) for
// as long as the test runs: writers are not held up.
TEST(FsWriteAtomic, AReaderOfTheDirectoryCannotHoldWritersUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  TempDir dir;
  // Lets other users pass through the temporary directory; without this the second user could not
  // reach db at all.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string path = dir / "db/nonces.json";
  ASSERT_TRUE(ha::makeDirs(dir / "db", 0755));
  ASSERT_TRUE(ha::writeAtomic(path, "old", 0600));

  // Runs as the second user and returns an empty string when the lock file refused to open and the
  // directory lock was obtained. The descriptor d is left open because closing it would drop the
  // lock that the write below must not wait for.
  testsupport::AsNobody user([&] {
    const std::string lock = dir / ("db/" + std::string(ha::kWriterLockName));
    if (::open(lock.c_str(), O_RDONLY | O_NONBLOCK) >= 0) return "opened " + lock;
    const int d = ::open((dir / "db").c_str(), O_RDONLY | O_DIRECTORY);
    if (d < 0 || ::flock(d, LOCK_EX | LOCK_NB) != 0) return std::string("cannot lock the directory");
    return std::string();
  });
  ASSERT_EQ(user.result(), "");
  auto st = ha::writeAtomic(path, "new", 0600);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(testsupport::readFile(path), "new");
}

// Whatever lies at the temporary name is replaced by a file of the writer's
// own: a hard link's target keeps its content, a FIFO is not waited on.
TEST(FsWriteAtomic, WhatLiesAtTheTemporaryNameIsReplacedNeverWrittenThrough) {
  struct Case {
    const char* name;
    // Puts something at tmp and returns 0 on success, as the system calls used in the rows do.
    std::function<int(const std::string& tmp, const std::string& victim)> plant;
  };
  const Case cases[] = {
      {"hard link", [](const std::string& tmp, const std::string& victim) { return ::link(victim.c_str(), tmp.c_str()); }},
      {"symbolic link",
       [](const std::string& tmp, const std::string& victim) { return ::symlink(victim.c_str(), tmp.c_str()); }},
      {"FIFO", [](const std::string& tmp, const std::string&) { return ::mkfifo(tmp.c_str(), 0666); }},
      {"stale file", [](const std::string& tmp, const std::string&) {
         testsupport::writeFile(tmp, "stale stale stale", 0666);
         return 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "conf/ha.json";
    ASSERT_TRUE(ha::writeAtomic(path, "old", 0600));
    const std::string victim = dir / "victim";
    testsupport::writeFile(victim, "precious", 0644);
    ASSERT_EQ(c.plant(path + ".tmp", victim), 0);

    // A write that waited for the FIFO's reader would never end: bounded so that the test does.
    auto write = std::async(std::launch::async, [&] { return ha::writeAtomic(path, "new", 0600); });
    if (write.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // A reader on the FIFO lets a writer stuck in open continue, so that wait can return.
      // Without it the test would hang, since the future of std::async blocks in its destructor
      // until the task ends. O_NONBLOCK keeps this open from waiting itself.
      const int unblock = ::open((path + ".tmp").c_str(), O_RDONLY | O_NONBLOCK);
      ADD_FAILURE() << "the write waited on what lies at the temporary name";
      write.wait();
      ::close(unblock);
      continue;
    }
    auto st = write.get();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(testsupport::readFile(path), "new");
    EXPECT_EQ(testsupport::fileMode(path), 0600u);
    EXPECT_EQ(testsupport::readFile(victim), "precious");
    EXPECT_EQ(testsupport::fileMode(victim), 0644u);
    struct stat vs {};
    // A planted hard link raises the count to 2, so 1 shows that the temporary name no longer
    // refers to the victim. In the other rows the count is 1 throughout.
    ASSERT_EQ(::stat(victim.c_str(), &vs), 0);
    EXPECT_EQ(vs.st_nlink, 1u) << "the planted link is gone with the write";
    EXPECT_FALSE(testsupport::exists(path + ".tmp"));
  }
}

// What another user (or a link or FIFO) put at the lock file's name is
// refused at once: never followed, waited on, or changed.
TEST(FsLockFile, OnlyAPrivateRegularFileOfThisUserIsUsed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& lock, const std::string& victim)> plant;
    bool used;
  };
  // A file of this user with wider rights is accepted and narrowed to 0600. A hard link is refused
  // although it leads to a regular file of the same user: narrowing it would change the victim's
  // mode, which must remain 0644.
  const Case cases[] = {
      {"missing: created 0600", [](const std::string&, const std::string&) {}, true},
      {"ours, open to others: narrowed",
       [](const std::string& lock, const std::string&) {
         testsupport::writeFile(lock, "");
         ::chmod(lock.c_str(), 0666);
       },
       true},
      {"FIFO", [](const std::string& lock, const std::string&) { ::mkfifo(lock.c_str(), 0600); }, false},
      {"symbolic link",
       [](const std::string& lock, const std::string& victim) { ::symlink(victim.c_str(), lock.c_str()); }, false},
      {"hard link", [](const std::string& lock, const std::string& victim) { ::link(victim.c_str(), lock.c_str()); },
       false},
      {"another user's", [](const std::string& lock, const std::string&) {
         testsupport::writeFile(lock, "", 0600);
         if (::chown(lock.c_str(), testsupport::nobodyUid(), testsupport::nobodyGid()) != 0) ADD_FAILURE() << "chown";
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Giving a file to another user takes root, so the row is left out otherwise.
    if (::geteuid() != 0 && std::string_view(c.name) == "another user's") continue;
    TempDir dir;
    const std::string lock = dir / "x.lock";
    const std::string victim = dir / "victim";
    testsupport::writeFile(victim, "precious", 0644);
    c.plant(lock, victim);
    // true allows a missing file to be created, which the first row needs. With false, as after
    // the loop, a missing file is a not-found error and nothing is created.
    auto fd = ha::openLockFile(lock, true);
    EXPECT_EQ(fd.has_value(), c.used) << (fd ? "" : fd.error().text());
    if (fd) {
      EXPECT_EQ(testsupport::fileMode(lock), 0600u);
      EXPECT_TRUE(ha::tryLock(*fd, ha::LockKind::Exclusive, lock));
    }
    EXPECT_EQ(testsupport::fileMode(victim), 0644u);
    EXPECT_EQ(testsupport::readFile(victim), "precious");
  }
  TempDir dir;
  auto missing = ha::openLockFile(dir / "none.lock", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().isNotFound());
  EXPECT_FALSE(testsupport::exists(dir / "none.lock"));
}

}  // namespace
