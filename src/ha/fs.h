// File-system primitives with operator-readable errors ("open /p: permission denied").
#pragma once

#include <sys/types.h>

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

struct AtomicWriteOptions {
  bool removeTempOnRenameFailure = false;
};
// Parents made 0750; write PATH.tmp (created with `mode`; a symbolic link at
// that name is removed, never followed), flush it to stable storage, set its
// mode exactly (removing it if that fails), rename it over PATH, then flush
// the directory. Writers in one directory take turns under a lock on it, from
// the temporary file to the flush, in every process ("lock DIR: …" when one
// holds it for longer than a write takes). Readers see the old or the new
// content, and each writer's result is its own.
Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts = {});

// Lexical path helpers (no file-system access).
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);  // joined, then cleaned
std::string dirName(std::string_view path);                     // "." when there is none
}  // namespace ha
