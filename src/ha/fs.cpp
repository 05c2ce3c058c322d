#include "ha/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ha {

namespace {

// Closes the descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the close to the caller, who wants to see its error.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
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

// Makes the rename itself survive a power loss. It runs after the rename has
// succeeded, when every reader already sees the new content: reporting its
// failure would tell the caller that a write did not happen when it did (a
// nonce recorded but refused, a configuration saved but reported unsaved), so
// it is best effort, like directories that cannot be opened or synced at all.
void syncDirectory(const std::string& dir) {
  Fd fd(openRetrying(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY));
  if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  Fd fd(openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC));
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

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode, AtomicWriteOptions opts) {
  std::string dir = dirName(path);
  if (auto st = makeDirs(dir, kDirMode); !st) return st;

  const std::string tmp = path + ".tmp";
  Fd fd(openRetrying(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.valid()) return fail(Error::fromErrno("open", tmp, errno));
  if (auto st = writeAll(fd.get(), data, tmp); !st) return st;
  // Without this a crash soon after the rename can leave an empty file where
  // the old content used to be.
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", tmp, errno));

  // The umask and the mode of a leftover temporary file must not decide who
  // may read the result.
  if (::fchmod(fd.get(), mode) != 0) {
    int err = errno;
    ::close(fd.release());
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno("chmod", tmp, err));
  }
  if (::close(fd.release()) != 0) return fail(Error::fromErrno("close", tmp, errno));

  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    if (opts.removeTempOnRenameFailure) ::unlink(tmp.c_str());
    return fail(Error::fromErrno("rename", tmp + " " + path, err));
  }
  syncDirectory(dir);
  return {};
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
