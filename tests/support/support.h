// Test support: temporary directories, child processes, small file helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

inline const std::string kTalvoBin = TALVO_HA_BIN;
inline const std::string kSourceDir = TALVO_HA_SOURCE_DIR;
// The interpreter the test build runs helpers with (a real php on Debian).
inline const std::string kTestPhp = TALVO_HA_TEST_PHP;

// The peak resident size in KiB (VmHWM) of process `pid`, or of this process
// when pid is 0; -1 where the system does not say. Linux only, as the tests
// that bound memory are.
long peakResidentKiB(pid_t pid = 0);

// A fresh directory under /tmp, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using Env = std::vector<std::pair<std::string, std::string>>;

struct ProcResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct ProcOptions {
  Env env;                          // added to (or replacing in) the inherited environment
  std::vector<std::string> unset;   // removed from the inherited environment
  std::string input;                // standard input
  std::string cwd;
  std::chrono::milliseconds timeout{120000};
};

ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opts = {});
// talvo-ha <args> with TALVO_HA_CONFIG=configPath (unset when configPath is empty).
ProcResult runTalvo(const std::vector<std::string>& args, const std::string& configPath, ProcOptions opts = {});

// A system user made for one test with useradd(8) (no home, no shell) and
// removed with userdel(8) on destruction. `options` go to useradd as they are
// (`{"--gid", "0"}`). Where that is impossible (not root, no useradd) `made()`
// is false and `error()` says why; names are unique to the process.
class TempUser {
 public:
  explicit TempUser(const std::vector<std::string>& options = {});
  ~TempUser();
  TempUser(const TempUser&) = delete;
  TempUser& operator=(const TempUser&) = delete;
  bool made() const { return made_; }
  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }

 private:
  std::string name_;
  std::string error_;
  bool made_ = false;
};

// A long-running child (a daemon under test), killed with SIGKILL and reaped on destruction.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const ProcOptions& opts = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  // Waits for the exit; returns the status (as ProcResult::status) or -1 on time-out.
  int wait(std::chrono::milliseconds timeout);
  bool running();
  // What the child wrote so far (standard output and error are sent to files).
  std::string out() const;
  std::string err() const;

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  std::string outPath_, errPath_;
};

std::string readFile(const std::string& path);  // "" when it cannot be read
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);
mode_t fileMode(const std::string& path);       // permission bits, or 0 when missing
bool exists(const std::string& path);
// A TCP port on `host` that nothing listens on right now.
int freePort(const std::string& host = "127.0.0.1");
// Polls `pred` every 20 ms until true or the time-out passes.
bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
// True when something accepts connections on the Unix socket / TCP port.
bool canConnectUnix(const std::string& path);
bool canConnectTcp(const std::string& host, int port);

// A small file system of its own at `dir`, so that filling it touches nothing
// else. Only where tmpfs can be mounted (Linux, as root): elsewhere
// `mounted()` is false and the test skips.
class SmallDisk {
 public:
  SmallDisk(std::string dir, std::string size, mode_t mode);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  // Takes every byte left, down to single bytes.
  void fill();
  void release();

 private:
  std::string dir_;
  bool mounted_ = false;
};

// The unprivileged account that tests act as when they play a second local user.
uid_t nobodyUid();
gid_t nobodyGid();

// A child process that gives up root for nobody (its group, no others), runs
// `act` and reports what it returned (empty: done), then keeps whatever it
// opened or locked until it is destroyed (killed by pid and reaped). Made
// before the test starts threads of its own: the child runs `act` after fork.
class AsNobody {
 public:
  explicit AsNobody(const std::function<std::string()>& act);
  ~AsNobody();
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
  // What `act` returned, or why the child could not run it.
  const std::string& result() const { return result_; }

 private:
  pid_t pid_ = -1;
  std::string result_;
};

}  // namespace testsupport
