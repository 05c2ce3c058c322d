/*
 * Starts programs for tests, collects what they print, and sets up the users, ports, files and
 * file systems they need. Both ways of running a program go through spawn(), which gives the child
 * a clean signal state and a process group of its own: runProcess() feeds and drains pipes until
 * the child's output ends, while Background sends output to files and is polled through wait().
 * Classes that acquire something outside the process give it back in their destructors. SIGPIPE is
 * ignored for the whole test process, which the pipe writes here depend on.
 */
#include "support/support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace {

// The front end ignores SIGPIPE before any command or daemon runs; tests that
// run the library in their own process do the same.
class IgnoreSigpipe : public ::testing::Environment {
 public:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
// The constant exists for its initializer, which registers the environment before main() runs.
// GoogleTest takes ownership of the object, so it must not be deleted here.
const auto* const kIgnoreSigpipe = ::testing::AddGlobalTestEnvironment(new IgnoreSigpipe);

// Inherited entries named in `unset` or `env` are dropped before `env` is appended, so an override
// replaces rather than duplicates: an inherited TMPDIR=/tmp with {TMPDIR, /x} leaves only
// TMPDIR=/x. A name in both lists ends up set.
std::vector<std::string> buildEnv(const ProcOptions& opts) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = entry.substr(0, entry.find('='));
    bool drop = false;
    for (const auto& u : opts.unset) drop = drop || u == name;
    for (const auto& [k, v] : opts.env) drop = drop || k == name;
    if (!drop) out.push_back(entry);
  }
  for (const auto& [k, v] : opts.env) out.push_back(k + "=" + v);
  return out;
}

// The pointers refer to the strings in `v`, which must outlive the result and stay unmodified. The
// closing null marks the end of the list for posix_spawn.
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A child killed by SIGKILL (9) gives 137. An ended child's status is never negative, which lets
// Background use -1 for "not ended yet".
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// The three descriptors stay the caller's to close. The returned pid must be reaped by the caller
// and is also the id of the child's process group.
pid_t spawn(const std::vector<std::string>& argvIn, const ProcOptions& opts, int in, int out, int err) {
  std::vector<std::string> argv = argvIn;
  std::vector<std::string> env = buildEnv(opts);
  auto cargv = cstrings(argv);
  auto cenv = cstrings(env);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 clears close-on-exec on the copies, so the child keeps these three while the
  // close-on-exec originals vanish at exec.
  posix_spawn_file_actions_adddup2(&fa, in, 0);
  posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_adddup2(&fa, err, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec. Without the reset, the child would inherit this
  // process's ignored SIGPIPE and behave differently from one started normally.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // posix_spawn has no portable chdir action: run through the shell's cd when needed.
  std::vector<std::string> wrapped;
  if (!opts.cwd.empty()) {
    // After `sh -c`, the first operand becomes $0 and the rest "$@", so neither the directory nor
    // the arguments need quoting. The exec keeps the pid that of the program itself.
    wrapped = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", opts.cwd};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = wrapped;
    // The assignment replaced the strings that the old pointers referred to, so the list is built
    // again.
    cargv = cstrings(argv);
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] has to be a path. It returns the error number
  // instead of setting errno.
  int rc = posix_spawn(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn ") + argv[0] + ": " + std::strerror(rc));
  return pid;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/talvo-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

namespace {

// useradd and userdel lock the user database; tests (and other test runs)
// that make users at the same time wait for each other.
ProcResult runUserTool(const std::vector<std::string>& argv) {
  ProcResult r;
  for (int attempt = 0; attempt < 100; ++attempt) {
    r = runProcess(argv);
    // Only a failure whose message mentions a lock is tried again, with 100 ms between tries and
    // at most 100 tries; any other result is returned at once.
    if (r.status == 0 || r.err.find("lock") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return r;
}

}  // namespace

TempUser::TempUser(const std::vector<std::string>& options) {
  static std::atomic<int> made{0};
  // The pid keeps test processes apart and the atomic counter keeps users within one process
  // apart, as in talvo-t4321-0 and talvo-t4321-1.
  name_ = "talvo-t" + std::to_string(::getpid()) + "-" + std::to_string(made++);
  const std::string tool = "/usr/sbin/useradd";
  if (::geteuid() != 0 || ::access(tool.c_str(), X_OK) != 0) {
    error_ = "needs root and " + tool;
    return;
  }
  std::vector<std::string> argv{tool, "--system", "--no-create-home", "--home-dir", "/nonexistent",
                                "--shell", "/usr/sbin/nologin"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back(name_);
  ProcResult r = runUserTool(argv);
  // The destructor runs userdel only when this is true, so it never removes an account this object
  // did not create.
  made_ = r.status == 0;
  if (!made_) error_ = "useradd: " + r.err;
}

TempUser::~TempUser() {
  if (made_) runUserTool({"/usr/sbin/userdel", name_});
}

ProcResult runProcess(const std::vector<std::string>& argv, const ProcOptions& opts) {
  int inPipe[2], outPipe[2], errPipe[2];
  // Every end close-on-exec from its creation (the spawn's dup2 gives the
  // child its own): a process another thread starts meanwhile, such as a
  // daemon, would otherwise hold this child's output open and its reader
  // would wait for that process's end.
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, opts, inPipe[0], outPipe[1], errPipe[1]);
  // While this process held the write ends of the output pipes, its own reads would never see end
  // of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  ProcResult r;
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (opts.input.empty()) {
    close(inFd);
    inFd = -1;
  } else {
    // A blocking write of a large input could stall here while the child stalls on a full output
    // pipe, each waiting for the other.
    fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  auto start = std::chrono::steady_clock::now();
  int outFd = outPipe[0], errFd = errPipe[0];
  signal(SIGPIPE, SIG_IGN);
  // The loop ends when both outputs reach end of file, not when the child exits: a descendant that
  // inherited one of them keeps it going until the time-out.
  while (outFd >= 0 || errFd >= 0) {
    auto left = opts.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (left.count() <= 0) {
      r.timedOut = true;
      // The negative pid addresses the whole process group, so descendants that stayed in it are
      // killed too.
      kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    // Each revents starts at 0, so a poll that times out or is interrupted leaves nothing to
    // handle and the deadline is checked again.
    poll(fds, n, static_cast<int>(std::min<long long>(left.count(), 200)));
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        ssize_t w = write(inFd, opts.input.data() + written, opts.input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        // A child that closes its input early makes write fail with EPIPE, and the rest of the
        // input is dropped.
        if (w < 0 || written == opts.input.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == outFd ? r.out : r.err;
      if (got > 0) {
        dst.append(buf, static_cast<std::size_t>(got));
      } else {
        // Marking the descriptor -1 takes it out of the next poll and counts towards the loop's
        // end.
        close(fds[i].fd);
        (fds[i].fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  for (int fd : {inFd, outFd, errFd}) if (fd >= 0) close(fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = decodeStatus(st);
  return r;
}

ProcResult runTalvo(const std::vector<std::string>& args, const std::string& configPath, ProcOptions opts) {
  std::vector<std::string> argv{kTalvoBin};
  argv.insert(argv.end(), args.begin(), args.end());
  if (configPath.empty()) {
    // Unsetting keeps a value from the developer's environment from reaching the program. `opts`
    // is a copy, so the caller's options stay unchanged.
    opts.unset.push_back("TALVO_HA_CONFIG");
  } else {
    opts.env.emplace_back("TALVO_HA_CONFIG", configPath);
  }
  return runProcess(argv, opts);
}

// Output goes to files rather than pipes, so the child cannot block on a full pipe that nobody
// reads, and out() and err() can be called while it runs.
Background::Background(const std::vector<std::string>& argv, const ProcOptions& opts) {
  static int counter = 0;
  std::string base = "/tmp/talvo-bg-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
  outPath_ = base + ".out";
  errPath_ = base + ".err";
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawn(argv, opts, devnull, out, err);
  close(devnull);
  close(out);
  close(err);
}

Background::~Background() {
  // A negative status means the child has not been reaped. Once it has, the system may give its
  // pid to another process, so no signal may be sent to it.
  if (pid_ > 0 && status_ < 0) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

void Background::signal(int sig) const {
  if (pid_ > 0 && status_ < 0) kill(pid_, sig);
}

int Background::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from the stored status.
  if (status_ >= 0) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t got = waitpid(pid_, &st, WNOHANG);
    if (got == pid_) {
      status_ = decodeStatus(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A zero time-out polls once. If the child has ended, this call also reaps it and stores its
// status.
bool Background::running() { return wait(std::chrono::milliseconds(0)) < 0; }
std::string Background::out() const { return readFile(outPath_); }
std::string Background::err() const { return readFile(errPath_); }

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path);
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) throw std::runtime_error("short write");
  close(fd);
  // The mode given to open is reduced by the umask and ignored for an existing file; chmod sets it
  // exactly.
  chmod(path.c_str(), mode);
}

mode_t fileMode(const std::string& path) {
  struct stat st {};
  // lstat looks at a symbolic link itself, not at its target.
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  // A dangling symbolic link counts as existing.
  return lstat(path.c_str(), &st) == 0;
}

namespace {

// Below the range the system takes the local ports of outgoing connections
// from (32768 and up on Linux, 49152 and up on FreeBSD): a port from that
// range, free when it is picked, can become some test's client end before the
// daemon that was meant to have it binds it.
constexpr int kFirstTestPort = 20000;
// Gives ports 20000 to 31999, which ends below 32768.
constexpr int kTestPorts = 12000;

sockaddr_in ipv4Address(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

// The port is released again before returning, so a true result reserves nothing.
bool canBind(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = ipv4Address(host, port);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

int freePort(const std::string& host) {
  // A random start, so that tests running at the same time seldom try the same ports.
  std::random_device seed;
  const int start = static_cast<int>(seed() % kTestPorts);
  for (int i = 0; i < kTestPorts; ++i) {
    // The remainder wraps the search so that each port is tried once: with start 11999, i = 0
    // gives 31999 and i = 1 gives 20000.
    int port = kFirstTestPort + (start + i) % kTestPorts;
    if (canBind(host, port)) return port;
  }
  throw std::runtime_error("no free port for a test on " + host);
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before the clock, so it runs at least once even with a zero time-out.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool canConnectUnix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

bool canConnectTcp(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = ipv4Address(host, port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

long peakResidentKiB(pid_t pid) {
  std::string status = readFile(pid == 0 ? "/proc/self/status" : "/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmHWM:");
  // Skips the six characters of "VmHWM:"; atol then passes over blanks and stops at the unit, so
  // "VmHWM:  5120 kB" gives 5120.
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

namespace {

const passwd& nobody() {
  // Looked up once and copied. The copy's string pointers still refer to getpwnam's own storage,
  // which later lookups may overwrite, so only the numeric ids are to be read from it.
  static const passwd pw = [] {
    const passwd* found = ::getpwnam("nobody");
    if (found == nullptr) throw std::runtime_error("no user nobody");
    return *found;
  }();
  return pw;
}

}  // namespace

uid_t nobodyUid() { return nobody().pw_uid; }
gid_t nobodyGid() { return nobody().pw_gid; }

AsNobody::AsNobody(const std::function<std::string()>& act) {
  const uid_t uid = nobodyUid();
  const gid_t gid = nobodyGid();
  int report[2];
  if (::pipe(report) != 0) {
    result_ = "pipe failed";
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(report[0]);
    // The order matters: after setuid the process no longer has the privilege to change its
    // groups, so the uid goes last. `act` runs only if all three steps succeed.
    std::string said = ::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0
                           ? act()
                           : std::string("cannot become nobody");
    said.push_back('\n');
    (void)!::write(report[1], said.data(), said.size());
    ::close(report[1]);
    // The child must never return from here, or it would carry on running the test as a second
    // copy. Pausing also keeps its files and locks held.
    for (;;) ::pause();
  }
  ::close(report[1]);
  if (pid_ < 0) {
    ::close(report[0]);
    result_ = "fork failed";
    return;
  }
  // The constructor blocks until the child's newline or end of file, so `act` has finished once
  // the object exists. A message with a newline in it is cut there.
  char c = 0;
  while (::read(report[0], &c, 1) == 1 && c != '\n') result_.push_back(c);
  ::close(report[0]);
}

AsNobody::~AsNobody() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  // Retries when a signal interrupts the wait, so the killed child does not stay a zombie.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
}

SmallDisk::SmallDisk(std::string dir, std::string size, mode_t mode) : dir_(std::move(dir)) {
  ::mkdir(dir_.c_str(), mode);
#if defined(__linux__)
  char options[64];
  // A size of "64k" with mode 0700 gives "size=64k,mode=0700".
  std::snprintf(options, sizeof options, "size=%s,mode=%04o", size.c_str(), static_cast<unsigned>(mode));
  mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options) == 0;
#else
  (void)size;
#endif
}

SmallDisk::~SmallDisk() {
#if defined(__linux__)
  if (mounted_) ::umount(dir_.c_str());
#endif
}

void SmallDisk::fill() {
  int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // A fatal assertion returns from the function, which is why fill() must return void.
  ASSERT_GE(fd, 0);
  std::string chunk(65536, 'f');
  // Each size is written until a write fails or falls short, then halved: 65536, 32768, down to 1,
  // after which 1 / 2 is 0 and the loop ends.
  for (std::size_t size = chunk.size(); size > 0; size /= 2)
    while (::write(fd, chunk.data(), size) == static_cast<ssize_t>(size)) {
    }
  ::close(fd);
}

// fill() has closed its descriptor, so removing the name frees the space.
void SmallDisk::release() { ::unlink((dir_ + "/filler").c_str()); }

}  // namespace testsupport
