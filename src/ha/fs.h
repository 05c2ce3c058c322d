// File-system primitives with operator-readable errors ("open /p: permission denied").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "ha/error.h"

namespace ha {

// Every directory the system creates for its own files: no access for others.
inline constexpr mode_t kDirMode = 0750;

// Owns one descriptor and closes it on every path out. Descriptors made by
// the functions below are close-on-exec, so that a helper started meanwhile
// inherits none of them.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the close to the caller, who may want to see its error.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added and EINTR retried; an invalid Fd with errno set on failure.
Fd openFd(const std::string& path, int flags, mode_t mode = 0);
// socket(2) with close-on-exec set; an invalid Fd with errno set on failure.
Fd socketFd(int domain, int type);
// A duplicate at 3 or above with close-on-exec set, replacing `fd`; false with errno set on failure.
bool toPrivateDescriptor(Fd& fd);
bool setNonBlocking(int fd);
// Descriptors that Asio or the system opened for us: a helper must not inherit them.
bool setCloseOnExec(int fd);
// A write to a pipe or socket whose reader has gone then fails with EPIPE
// instead of ending the process. The front end calls it once, before any
// command runs: a helper that exits without reading its input, a client that
// hangs up, or a closed standard output must not end a command or the daemon.
void ignoreSigpipe();

// Whole file. Errors: "open PATH: ...", "read PATH: ...".
Result<std::string> readFile(const std::string& path);
// Creates dir and missing parents with `mode`; existing directories are left alone.
Status makeDirs(const std::string& dir, mode_t mode);
// True when the path's status can be read.
bool pathExists(const std::string& path);

// How long a process waits for a lock that another one holds: writes and
// rotations take milliseconds, so only a process that has stopped holds one
// this long.
inline constexpr auto kLockWait = std::chrono::seconds(10);

// Attached (Error::fact) to the error of a lock that another process holds
// ("lock PATH: resource temporarily unavailable"): trying again later may work.
struct LockBusy {};

enum class LockKind { Shared, Exclusive };

// Opens the lock file `path` for flock, made 0600 when missing and `create`
// is set. Only a regular file of this user with a single link is used (its
// mode narrowed to 0600), so that no one who may merely read the directory
// can open it and take the lock, and a link or FIFO planted at its name is
// refused, never followed or waited on.
Result<Fd> openLockFile(const std::string& path, bool create);
// Takes the lock without waiting; an error with LockBusy when another open of
// the file holds it. Errors name `shown`.
Status tryLock(const Fd& lock, LockKind kind, std::string_view shown);
// The same, tried again for up to kLockWait with the calling thread asleep.
Status lockWaiting(const Fd& lock, LockKind kind, std::string_view shown);

// Paces the retries of a waiter for a lock: the pause before the next try,
// growing from 1 ms to 20 ms; none once kLockWait has passed since it was made.
class LockBackoff {
 public:
  LockBackoff();
  std::optional<std::chrono::milliseconds> nextPause();

 private:
  std::chrono::steady_clock::time_point giveUp_;
  std::chrono::milliseconds pause_;
};

// The private file that the writers of a directory lock in turn.
inline constexpr std::string_view kWriterLockName = ".talvo-ha.lock";

struct AtomicWriteOptions {
  bool removeTempOnRenameFailure = false;
};
// Parents made 0750; write PATH.tmp, flush it to stable storage, set its mode
// exactly (removing it if that fails), rename it over PATH, then flush the
// directory. The temporary file is created anew (with `mode`): whatever lies
// at its name (a leftover, a planted link or FIFO) is removed first, and one
// that appears meanwhile is refused, never written through or waited on.
// Writers in one directory take turns under the lock of its kWriterLockName
// file, from the temporary file to the flush, in every process ("lock DIR: …"
// when one holds it for longer than kLockWait). Readers see the old or the
// new content, and each writer's result is its own.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts = {});
// The same without waiting for the lock: an error with LockBusy at once when
// another writer holds it, nothing written, for a caller that waits on its
// own event loop instead of in this thread.
Status tryWriteAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts = {});

// Lexical path helpers (no file-system access).
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);  // joined, then cleaned
std::string dirName(std::string_view path);                     // "." when there is none
}  // namespace ha
