#include "ha/local.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/param.h>
#endif

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <utility>

#include "ha/fs.h"

extern char** environ;

namespace ha {
namespace {

namespace asio = boost::asio;

// Reads take what the pipe holds in pieces of this size; output is kept whole.
constexpr std::size_t kReadChunk = 64 * 1024;
// A longer standard output is not a message and is not shown as the cause of a failure.
constexpr std::size_t kMaxOutputCause = 1024;

#if (defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))) || \
    (defined(__FreeBSD_version) && __FreeBSD_version >= 1301000)
#define HA_HAVE_SPAWN_CLOSEFROM 1
#endif

struct Pipe {
  Fd read;
  Fd write;
};

// The text of a failed call, as the operator reads it after
// "configuration helper failed: ".
Error callFailed(std::string_view call, int err) {
  return Error(std::string(call) + ": " + systemMessage(err), std::error_code(err, std::generic_category()));
}

// pipe2 is not available everywhere we build; between pipe() and the fcntl a
// concurrent spawn on another thread could inherit the ends, which the
// daemon's single event loop never does (and closefrom covers where present).
Status makePipe(Pipe& p) {
  int fds[2];
  if (::pipe(fds) != 0) return fail(callFailed("pipe", errno));
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  if (!toPrivateDescriptor(p.read) || !toPrivateDescriptor(p.write)) return fail(callFailed("fcntl", errno));
  return {};
}

// Asio installs its handler without SA_RESTART, so a helper exiting while the
// loop thread sits in a blocking call (a syslog send, a file write) would make
// that call fail with EINTR; ask the kernel to restart such calls instead.
void restartInterruptedCalls(int signal) {
  struct sigaction sa {};
  if (::sigaction(signal, nullptr, &sa) != 0 || (sa.sa_flags & SA_RESTART) != 0) return;
  sa.sa_flags |= SA_RESTART;
  ::sigaction(signal, &sa, nullptr);
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The posix_spawn calls return an error number rather than setting errno.
  Status prepare(int in, int out, int err) {
    const int stdio[][2] = {{in, 0}, {out, 1}, {err, 2}};
    for (const auto& [from, to] : stdio) {
      if (int e = posix_spawn_file_actions_adddup2(&actions_, from, to); e != 0) return fail(callFailed("spawn", e));
    }
#ifdef HA_HAVE_SPAWN_CLOSEFROM
    // The daemon's sockets are not all close-on-exec; none of them belong in the helper.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); e != 0) return fail(callFailed("spawn", e));
#endif
    // An ignored SIGPIPE (the daemon ignores it) or a blocked signal would
    // otherwise survive the exec and change how the helper behaves.
    sigset_t all, none;
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    sigemptyset(&none);
    // Its own process group, so that a kill reaches whatever the helper started.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;
    int e = posix_spawnattr_setsigdefault(&attr_, &all);
    if (e == 0) e = posix_spawnattr_setsigmask(&attr_, &none);
    if (e == 0) e = posix_spawnattr_setpgroup(&attr_, 0);
    if (e == 0) e = posix_spawnattr_setflags(&attr_, flags);
    if (e != 0) return fail(callFailed("spawn", e));
    return {};
  }

  // "spawn /usr/local/bin/php: no such file or directory" for a missing interpreter.
  Status spawn(pid_t& pid, const std::string& path, std::array<std::string, 4>& args) {
    std::array<char*, 5> argv{args[0].data(), args[1].data(), args[2].data(), args[3].data(), nullptr};
    if (int e = posix_spawn(&pid, path.c_str(), &actions_, &attr_, argv.data(), environ); e != 0)
      return fail(Error::fromErrno("spawn", path, e));
    return {};
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

struct ChildOutcome {
  bool ok = false;
  std::string out;
  std::string err;
  std::optional<Error> launchError;  // the call that kept the helper from starting
};

using OutcomeHandler = asio::any_completion_handler<void(ChildOutcome)>;

// One helper run: feeds standard input, collects both outputs, reaps the
// child and enforces the deadline. Every pending operation holds a reference,
// so the run outlives the caller's wait when handlers are still queued.
class ChildRun : public std::enable_shared_from_this<ChildRun> {
 public:
  ChildRun(asio::any_io_executor ex, std::string input, Deadline deadline)
      : ex_(ex), input_(std::move(input)), stdin_(ex), out_(ex), err_(ex), sigchld_(ex), timer_(ex) {
    timer_.expires_at(deadline);
  }

  void start(std::string interpreter, std::string script, std::string action, OutcomeHandler handler) {
    // Emplaced, not assigned: Boost 1.81's move assignment of
    // any_completion_handler wraps the handler in itself without end.
    handler_.emplace(std::move(handler));
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) {
      std::weak_ptr<ChildRun> weak = weak_from_this();
      slot.assign([weak](asio::cancellation_type type) {
        if (auto self = weak.lock(); self && type != asio::cancellation_type::none) self->kill();
      });
    }
    if (auto st = launch(std::move(interpreter), std::move(script), std::move(action)); !st) {
      launchError_ = std::move(st.error());
      // Never complete inside the initiating call.
      asio::post(ex_, [self = shared_from_this()] { self->complete(); });
      return;
    }
    writeInput();
    readFrom(out_, outBuf_, outDone_);
    readFrom(err_, errBuf_, errDone_);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->kill();
    });
    // Last, so that an exit already seen here finds the reads to stop.
    watchExit();
  }

 private:
  Status launch(std::string interpreter, std::string script, std::string action) {
    Pipe in, out, err;
    for (Pipe* p : {&in, &out, &err}) {
      if (auto st = makePipe(*p); !st) return st;
    }
    // Non-blocking ends: a write to a helper that has gone fails with EPIPE
    // instead of stalling, and draining after the exit never waits.
    for (int fd : {in.write.get(), out.read.get(), err.read.get()}) {
      if (!setNonBlocking(fd)) return fail(callFailed("fcntl", errno));
    }
    SpawnSetup setup;
    if (auto st = setup.prepare(in.read.get(), out.write.get(), err.write.get()); !st) return st;
    // Installed before the child exists, so its SIGCHLD cannot be missed.
    boost::system::error_code ec;
    sigchld_.add(SIGCHLD, ec);
    if (ec) return fail(callFailed("sigaction SIGCHLD", ec.value()));
    restartInterruptedCalls(SIGCHLD);
    std::array<std::string, 4> args{interpreter, "-f", std::move(script), std::move(action)};
    if (auto st = setup.spawn(pid_, interpreter, args); !st) {
      pid_ = -1;
      return st;
    }
    spawned_ = true;
    stdin_.assign(in.write.release());
    out_.assign(out.read.release());
    err_.assign(err.read.release());
    return {};
  }

  void watchExit() {
    if (reap()) return;
    sigchld_.async_wait([self = shared_from_this()](boost::system::error_code ec, int) {
      if (ec == asio::error::operation_aborted || self->exited_) return;
      self->watchExit();
    });
  }

  // Reaps only this run's child; other runs share the signal, not the pid.
  bool reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    exited_ = true;
    exitedCleanly_ = r == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    boost::system::error_code ignored;
    sigchld_.cancel(ignored);
    sigchld_.clear(ignored);
    // A grandchild may still hold the pipes open: take what is there and stop.
    stdin_.close(ignored);
    out_.cancel(ignored);
    err_.cancel(ignored);
    finishIfDone();
    return true;
  }

  void kill() {
    if (!spawned_ || exited_ || killed_) return;
    killed_ = true;
    ::kill(-pid_, SIGKILL);
  }

  void writeInput() {
    asio::async_write(stdin_, asio::buffer(input_), [self = shared_from_this()](boost::system::error_code, std::size_t) {
      // A helper may exit without reading its input (EPIPE): its exit status decides.
      boost::system::error_code ignored;
      self->stdin_.close(ignored);
    });
  }

  void readFrom(asio::posix::stream_descriptor& pipe, std::string& buf, bool& done) {
    std::size_t used = buf.size();
    buf.resize(used + kReadChunk);
    pipe.async_read_some(asio::buffer(buf.data() + used, kReadChunk),
                         [self = shared_from_this(), &pipe, &buf, &done, used](boost::system::error_code ec, std::size_t n) {
                           buf.resize(used + n);
                           if (!ec && !self->exited_) return self->readFrom(pipe, buf, done);
                           if (self->exited_ && (!ec || ec == asio::error::operation_aborted)) ec = drain(pipe, buf);
                           if (ec && ec != asio::error::eof) self->pipeFailed_ = true;
                           boost::system::error_code ignored;
                           pipe.close(ignored);
                           done = true;
                           self->finishIfDone();
                         });
  }

  // What the exited child left in the pipe is readable now; anything written
  // later belongs to a straggler and is not waited for.
  static boost::system::error_code drain(asio::posix::stream_descriptor& pipe, std::string& buf) {
    for (;;) {
      std::size_t used = buf.size();
      buf.resize(used + kReadChunk);
      ssize_t n = ::read(pipe.native_handle(), buf.data() + used, kReadChunk);
      buf.resize(used + (n > 0 ? static_cast<std::size_t>(n) : 0));
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
      return {errno, boost::system::system_category()};
    }
  }

  void finishIfDone() {
    if (!exited_ || !outDone_ || !errDone_) return;
    timer_.cancel();
    complete();
  }

  void complete() {
    if (completed_) return;
    completed_ = true;
    auto slot = asio::get_associated_cancellation_slot(*handler_);
    if (slot.is_connected()) slot.clear();
    ChildOutcome outcome;
    outcome.ok = spawned_ && exitedCleanly_ && !killed_ && !pipeFailed_;
    outcome.out = std::move(outBuf_);
    outcome.err = std::move(errBuf_);
    outcome.launchError = std::move(launchError_);
    auto handlerEx = asio::get_associated_executor(*handler_, ex_);
    asio::dispatch(handlerEx, [h = std::move(*handler_), o = std::move(outcome)]() mutable { std::move(h)(std::move(o)); });
  }

  asio::any_io_executor ex_;
  std::string input_;
  asio::posix::stream_descriptor stdin_;
  asio::posix::stream_descriptor out_;
  asio::posix::stream_descriptor err_;
  asio::signal_set sigchld_;
  asio::steady_timer timer_;
  std::optional<OutcomeHandler> handler_;
  std::optional<Error> launchError_;
  std::string outBuf_;
  std::string errBuf_;
  pid_t pid_ = -1;
  bool spawned_ = false;
  bool exited_ = false;
  bool exitedCleanly_ = false;
  bool killed_ = false;
  bool pipeFailed_ = false;
  bool outDone_ = false;
  bool errDone_ = false;
  bool completed_ = false;
};

template <class Token>
auto asyncRunChild(asio::any_io_executor ex, std::string interpreter, std::string script, std::string action,
                   std::string input, Deadline deadline, Token&& token) {
  return asio::async_initiate<Token, void(ChildOutcome)>(
      [ex](OutcomeHandler handler, std::string interpreter, std::string script, std::string action, std::string input,
           Deadline deadline) {
        auto run = std::make_shared<ChildRun>(ex, std::move(input), deadline);
        run->start(std::move(interpreter), std::move(script), std::move(action), std::move(handler));
      },
      token, std::move(interpreter), std::move(script), std::move(action), std::move(input), deadline);
}

// What the operator reads after "configuration helper failed: ": the helper's
// standard error; when that is empty, the call that kept it from starting, or
// else a single line it printed on standard output (an interpreter that
// cannot open the script says so there). A line that is a JSON document is
// the helper's answer, which may hold secrets, and is never shown.
std::string failureCause(const ChildOutcome& outcome) {
  std::string_view err = trimWhiteSpace(outcome.err);
  if (!err.empty()) return std::string(err);
  if (outcome.launchError) return outcome.launchError->text();
  std::string_view out = trimWhiteSpace(outcome.out);
  if (out.empty() || out.size() > kMaxOutputCause || out.find_first_of("\r\n") != std::string_view::npos) return {};
  if (json::parse(out)) return {};
  return std::string(out);
}

// The coroutines below own everything they use: the public functions take
// references and views, which a caller that spawns the call without awaiting
// it at once would let go before the first resumption.
asio::awaitable<Result<std::string>> runHelper(Result<std::string> input, std::string interpreter, std::string script,
                                               std::string action, Deadline deadline) {
  if (!input) co_return fail(input.error());
  auto ex = co_await asio::this_coro::executor;
  ChildOutcome outcome = co_await asyncRunChild(ex, std::move(interpreter), std::move(script), std::move(action),
                                                std::move(*input), boundedBy(deadline, kHelperDeadline),
                                                asio::use_awaitable);
  if (!outcome.ok) co_return fail("configuration helper failed: " + failureCause(outcome));
  co_return std::move(outcome.out);
}

asio::awaitable<Result<LocalStateResult>> awaitLocalState(asio::awaitable<Result<std::string>> call) {
  auto out = co_await std::move(call);
  if (!out) co_return fail(out.error());
  co_return decodeLocalState(*out);
}

asio::awaitable<Result<ApplyResult>> awaitApplyResult(asio::awaitable<Result<std::string>> call) {
  auto out = co_await std::move(call);
  if (!out) co_return fail(out.error());
  co_return decodeApplyResult(*out);
}

}  // namespace

Result<LocalStateResult> decodeLocalState(std::string_view output) {
  LocalStateResult result;
  const json::Field fields[] = {sharedConfigField("config", result.config), json::field("state", result.state)};
  if (auto st = json::decodeWholeRecord(output, fields); !st) return fail(Error::wrap("malformed local state: ", st.error()));
  auto digest = ha::digest(result.config);
  if (!digest) return fail(digest.error());
  result.digest = std::move(*digest);
  return result;
}

Result<ApplyResult> decodeApplyResult(std::string_view output) {
  ApplyResult result;
  const json::Field fields[] = {json::field("status", result.status), json::field("state", result.state),
                                json::field("pending", result.pending), json::field("errors", result.errors)};
  if (auto st = json::decodeWholeRecord(output, fields); !st) return fail(Error::wrap("malformed apply result: ", st.error()));
  return result;
}

// {"base_digest":…,"config":…} written straight from the configuration: a
// large one is not copied into a generic value just to be encoded.
Result<std::string> applyInput(const SharedConfig& config, std::string_view baseDigest) {
  std::string out = "{\"base_digest\":";
  json::encodeStringTo(out, baseDigest);
  out += ",\"config\":";
  if (auto st = encodeSharedConfigTo(out, config); !st) return fail(st.error());
  out += '}';
  return out;
}

// Not coroutines: the arguments are read here, while the caller still holds them.
asio::awaitable<Result<std::string>> callHelper(const Config& cfg, std::string_view action, const json::Value& input,
                                                Deadline deadline, std::string_view interpreter) {
  return runHelper(json::encode(input), std::string(interpreter), cfg.phpHelper, std::string(action), deadline);
}

asio::awaitable<Result<std::string>> callHelperText(const Config& cfg, std::string_view action, std::string input,
                                                    Deadline deadline, std::string_view interpreter) {
  return runHelper(std::move(input), std::string(interpreter), cfg.phpHelper, std::string(action), deadline);
}

asio::awaitable<Result<LocalStateResult>> localState(const Config& cfg, Deadline deadline, std::string_view interpreter) {
  return awaitLocalState(callHelper(cfg, "state", json::Object{}, deadline, interpreter));
}

asio::awaitable<Result<ApplyResult>> applyLocal(const Config& cfg, const SharedConfig& config, std::string_view baseDigest,
                                                Deadline deadline, std::string_view interpreter) {
  return awaitApplyResult(runHelper(applyInput(config, baseDigest), std::string(interpreter), cfg.phpHelper,
                                     "apply", deadline));
}

}  // namespace ha
