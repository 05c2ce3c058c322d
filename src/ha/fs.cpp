#include "ha/fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ha {

namespace {

constexpr auto kLockFirstPause = std::chrono::milliseconds(1);
constexpr auto kLockLongestPause = std::chrono::milliseconds(20);
constexpr mode_t kLockFileMode = 0600;

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What lies at the temporary name can only be a leftover of a writer that
// stopped (the lock keeps the others out): it is removed, whatever it is, so
// that the open creates a file of our own. Writing through what is there would
// change a hard link's target, follow a link, or wait for a FIFO's reader with
// the lock held; should anything appear between the removal and the open,
// O_EXCL refuses it. A directory cannot be removed like a file and is
// reported as what it is.
Result<Fd> createTemporary(const std::string& tmp, mode_t mode) {
  struct stat st {};
  if (::lstat(tmp.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(Error::fromErrno("open", tmp, EISDIR));
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return fail(Error::fromErrno("remove", tmp, errno));
  }
  Fd fd(openRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, mode));
  if (!fd.valid()) return fail(Error::fromErrno("open", tmp, errno));
  return fd;
}

// Writers take turns, across processes, under a lock on a file of their own
// beside the target. Not on the target nor on the temporary file: every write
// replaces both, so a writer would hold its lock on a file that the next one
// no longer opens. Not on the directory either, although it outlives every
// rename in it: anyone who may read a directory can open it and hold its lock.
// Writers of other files in the same directory take turns as well, which costs
// nothing at the rate they write. Errors name the directory, whose writers are
// the ones waiting.
Result<Fd> lockWriters(const std::string& dir, bool wait) {
  auto lock = openLockFile(joinPath(dir, kWriterLockName), true);
  if (!lock) return fail(lock.error());
  Status held = wait ? lockWaiting(*lock, LockKind::Exclusive, dir) : tryLock(*lock, LockKind::Exclusive, dir);
  if (!held) return fail(held.error());
  return lock;
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts, bool wait) {
  std::string dir = dirName(path);
  if (auto st = makeDirs(dir, kDirMode); !st) return st;

  Fd dirFd(openRetrying(dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (!dirFd.valid()) return fail(Error::fromErrno("open", dir, errno));
  // Every writer of this file uses the same temporary file: without the lock
  // one would remove it while another renames it into place.
  auto lock = lockWriters(dir, wait);
  if (!lock) return fail(lock.error());

  const std::string tmp = path + ".tmp";
  auto fd = createTemporary(tmp, mode);
  if (!fd) return fail(fd.error());
  if (auto st = writeAll(fd->get(), data, tmp); !st) return st;
  // Without this a crash soon after the rename can leave an empty file where
  // the old content used to be.
  if (::fsync(fd->get()) != 0) return fail(Error::fromErrno("sync", tmp, errno));

  // The umask must not decide who may read the result.
  if (::fchmod(fd->get(), mode) != 0) {
    int err = errno;
    fd->reset();
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno("chmod", tmp, err));
  }
  if (::close(fd->release()) != 0) return fail(Error::fromErrno("close", tmp, errno));

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (opts.removeTempOnRenameFailure) ::unlink(tmp.c_str());
    return fail(Error::fromErrno("rename", tmp + " " + path, err));
  }
  // Makes the rename itself survive a power loss. It runs after the rename has
  // succeeded, when every reader already sees the new content: reporting its
  // failure would tell the caller that a write did not happen when it did (a
  // nonce recorded but refused, a configuration saved but reported unsaved), so
  // it is best effort.
  (void)::fsync(dirFd.get());
  return {};
}

}  // namespace

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd openFd(const std::string& path, int flags, mode_t mode) { return Fd(openRetrying(path.c_str(), flags, mode)); }

Fd socketFd(int domain, int type) {
#ifdef SOCK_CLOEXEC
  return Fd(::socket(domain, type | SOCK_CLOEXEC, 0));
#else
  Fd fd(::socket(domain, type, 0));
  if (fd.valid() && !setCloseOnExec(fd.get())) fd.reset();
  return fd;
#endif
}

bool toPrivateDescriptor(Fd& fd) {
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd.reset(moved);
  return true;
}

bool setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

bool setCloseOnExec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(openRetrying(path.c_str(), O_RDONLY));
  if (!fd.valid()) return fail(Error::fromErrno("open", path, errno));

  std::string data;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.resize(static_cast<std::size_t>(st.st_size));
  }
  // The size is only a first guess: the file may grow meanwhile, or be a
  // special file whose size reads as zero, so read on until end of file.
  std::size_t used = 0;
  for (;;) {
    char spill[16 * 1024];
    const bool full = used == data.size();
    char* into = full ? spill : data.data() + used;
    std::size_t room = full ? sizeof spill : data.size() - used;
    ssize_t n = ::read(fd.get(), into, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno("read", path, errno));
    }
    if (n == 0) break;
    if (full) data.append(spill, static_cast<std::size_t>(n));
    used += static_cast<std::size_t>(n);
  }
  data.resize(used);
  return data;
}

Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", dir, ENOTDIR));
  }

  // Trailing separators would make the parent the directory itself.
  std::string_view trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    std::string parent(trimmed.substr(0, slash));
    if (auto made = makeDirs(parent, mode); !made) return made;
  }

  if (::mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Someone else (or "a/b/.." style input) may have made it meanwhile.
    if (isDirectory(dir)) return {};
    return fail(Error::fromErrno("mkdir", dir, err));
  }
  // A restrictive umask would otherwise leave a directory that not even we
  // can create the next level in; only directories made here are changed.
  if (::chmod(dir.c_str(), mode) != 0) return fail(Error::fromErrno("chmod", dir, errno));
  return {};
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<Fd> openLockFile(const std::string& path, bool create) {
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0);
  Fd fd(openRetrying(path.c_str(), flags, kLockFileMode));
  if (!fd.valid()) return fail(Error::fromErrno("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::fromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)
    return fail("lock " + path + ": refused: not a regular file of this user with one link");
  // Only a file with one link is ever changed: a hard link's target is not ours to change.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), kLockFileMode) != 0)
    return fail(Error::fromErrno("chmod", path, errno));
  return fd;
}

Status tryLock(const Fd& lock, LockKind kind, std::string_view shown) {
  const int op = (kind == LockKind::Shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
  for (;;) {
    if (::flock(lock.get(), op) == 0) return {};
    const int err = errno;
    if (err == EINTR) continue;
    Error e = Error::fromErrno("lock", shown, err);
    if (err == EWOULDBLOCK) e.attach(LockBusy{});
    return fail(std::move(e));
  }
}

Status lockWaiting(const Fd& lock, LockKind kind, std::string_view shown) {
  LockBackoff backoff;
  for (;;) {
    Status st = tryLock(lock, kind, shown);
    if (st || !st.error().fact<LockBusy>()) return st;
    auto pause = backoff.nextPause();
    if (!pause) return st;
    std::this_thread::sleep_for(*pause);
  }
}

LockBackoff::LockBackoff() : giveUp_(std::chrono::steady_clock::now() + kLockWait), pause_(kLockFirstPause) {}

std::optional<std::chrono::milliseconds> LockBackoff::nextPause() {
  if (std::chrono::steady_clock::now() >= giveUp_) return std::nullopt;
  const auto pause = pause_;
  pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kLockLongestPause));
  return pause;
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts) {
  return replaceFile(path, data, mode, opts, true);
}

Status tryWriteAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts) {
  return replaceFile(path, data, mode, opts, false);
}

// Purely lexical, so a path that does not exist yet (or names a symbolic
// link) is stored in the configuration exactly as the operator meant it.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    i = end;
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }

  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  joined.push_back('/');
  joined.append(b);
  return cleanPath(joined);
}

std::string dirName(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace ha
