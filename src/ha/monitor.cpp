#include "ha/monitor.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "ha/privmsg.h"
#include "ha/ratelimit.h"

namespace ha {

namespace asio = boost::asio;

namespace {

constexpr auto use = asio::as_tuple(asio::use_awaitable);

// The worker reads the same system clock a moment earlier; an instant further
// off than this is not the worker's reading and the monitor's own is used.
constexpr auto kWorkerClockSkew = std::chrono::seconds(5);
// Nonce calls that wait their turn before the channel is read no further.
constexpr std::size_t kMaxQueuedNonceCalls = 64;
// How long a worker that has closed its end may take to exit before it is killed.
constexpr auto kExitWait = std::chrono::seconds(3);

std::string exitText(int status) {
  if (WIFEXITED(status)) return "worker exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "worker killed by signal " + std::to_string(sig) + (name ? " (" + std::string(name) + ")" : "");
  }
  return "worker ended with wait status " + std::to_string(status);
}

// The worker leads a process group of its own: whatever it may have left in
// it goes with it. A worker that never got its group is killed alone.
void killWorker(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

// Whether the worker has ended, without reaping it: until it is reaped its
// pid, and so its group's id, cannot be taken by another process.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  int r;
  while ((r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
  }
  return r != 0 || info.si_pid == pid;
}

// Reaps the worker, which is on its way out; one that lingers is killed, and
// so is anything left in its group.
int reap(pid_t pid) {
  auto until = std::chrono::steady_clock::now() + kExitWait;
  while (!hasEnded(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  killWorker(pid);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Audit events of the worker are bounded by what they add to the log: a line
// is its event and detail and about this much around them (names, time).
constexpr std::uint64_t kAuditLineBytes = 64;

std::uint64_t auditCost(const privmsg::AuditCall& m) { return m.event.size() + m.detail.size() + kAuditLineBytes; }

class Monitor {
 public:
  Monitor(asio::io_context& ioc, pid_t pid, int channel, PrivilegedOps& ops, const Clock& clock, MonitorReload* reload)
      : ioc_(ioc),
        pid_(pid),
        channel_(ioc, channel),
        ops_(ops),
        clock_(clock),
        reload_(reload),
        stopTimer_(ioc),
        auditLimit_(kWorkerAuditBurstBytes, kWorkerAuditBytesPerSecond) {}

  void start() { asio::co_spawn(ioc_, readLoop(), asio::detached); }

  void requestStop(std::chrono::steady_clock::duration limit) {
    if (stopRequested_ || ended_) return;
    stopRequested_ = true;
    send(privmsg::MonitorMessage(privmsg::StopWorker{}));
    stopTimer_.expires_after(limit);
    stopTimer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !ended_) killWorker(pid_);
    });
  }

  void startReload() {
    if (reload_ == nullptr || ended_ || stopRequested_) return;
    if (reloading_) {
      reloadAgain_ = true;
      return;
    }
    auto material = reload_->prepare();
    if (!material) return;
    reloading_ = true;
    send(privmsg::MonitorMessage(std::move(*material)));
  }

  bool stopRequested() const { return stopRequested_; }
  const std::optional<Error>& violation() const { return violation_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  asio::awaitable<void> readLoop() {
    for (;;) {
      std::string header(privmsg::kFrameHeaderBytes, '\0');
      auto [ec, n] = co_await asio::async_read(channel_, asio::buffer(header), use);
      if (ec) break;
      auto length = privmsg::frameLength(header, privmsg::kMaxWorkerFrameBytes);
      if (!length) {
        refuse(length.error());
        break;
      }
      std::string body(*length, '\0');
      auto [bodyEc, bodyN] = co_await asio::async_read(channel_, asio::buffer(body), use);
      if (bodyEc) break;
      auto message = privmsg::decodeWorkerMessage(body);
      if (!message) {
        refuse(message.error());
        break;
      }
      if (!co_await serve(std::move(*message))) break;
    }
    end();
  }

  asio::awaitable<bool> serve(privmsg::WorkerMessage message) {
    if (auto* m = std::get_if<privmsg::HelperCall>(&message)) co_return startHelper(std::move(*m));
    if (auto* m = std::get_if<privmsg::HelperCancel>(&message)) {
      // Unknown ids are calls whose reply is already on its way.
      if (auto it = helpers_.find(m->id); it != helpers_.end()) it->second->emit(asio::cancellation_type::terminal);
      co_return true;
    }
    if (auto* m = std::get_if<privmsg::NonceCall>(&message)) {
      co_await queueNonceCall(std::move(*m));
      co_return true;
    }
    if (auto* m = std::get_if<privmsg::AuditCall>(&message)) {
      std::uint32_t id = m->id;
      co_await recordAudit(std::move(*m));
      send(privmsg::MonitorMessage(privmsg::Reply{id, true, {}}));
      co_return true;
    }
    if (auto* m = std::get_if<privmsg::HistoryCall>(&message)) {
      privmsg::Reply reply = co_await serveHistory(std::move(*m));
      send(privmsg::MonitorMessage(std::move(reply)));
      co_return true;
    }
    if (auto* m = std::get_if<privmsg::ReloadDone>(&message)) co_return reloadDone(*m);
    failure_ = std::move(std::get<privmsg::WorkerFailed>(message).text);
    co_return true;
  }

  // What is written is re-encoded from what decoded, never the worker's bytes.
  asio::awaitable<privmsg::Reply> serveHistory(privmsg::HistoryCall m) {
    auto replyOf = [&m](const auto& result, std::string text) {
      if (!result) return privmsg::Reply{m.id, false, result.error().text()};
      return privmsg::Reply{m.id, true, std::move(text)};
    };
    switch (m.op) {
      case privmsg::HistoryOp::Begin: {
        auto entry = decodeHistoryEntry(m.text);
        if (!entry) co_return replyOf(entry, {});
        auto seq = co_await ops_.beginHistory(std::move(*entry));
        co_return replyOf(seq, seq ? std::to_string(*seq) : std::string());
      }
      case privmsg::HistoryOp::Finish: {
        auto done = co_await ops_.finishHistory(m.seq, std::move(m.text));
        co_return replyOf(done, {});
      }
      case privmsg::HistoryOp::Newest: {
        auto newest = co_await ops_.newestHistory();
        if (!newest || !*newest) co_return replyOf(newest, {});
        auto text = encodeHistoryEntry(**newest);
        co_return replyOf(text, text ? std::move(*text) : std::string());
      }
      case privmsg::HistoryOp::LoadWindow: {
        auto state = co_await ops_.loadConfirmation();
        auto text = state ? encodeConfirmationState(*state) : Result<std::string>(fail(state.error()));
        co_return replyOf(text, text ? std::move(*text) : std::string());
      }
      case privmsg::HistoryOp::SaveWindow: {
        auto state = decodeConfirmationState(m.text);
        if (!state) co_return replyOf(state, {});
        auto saved = co_await ops_.saveConfirmation(std::move(*state));
        co_return replyOf(saved, {});
      }
    }
    co_return privmsg::Reply{m.id, false, "privmsg: unknown history operation"};
  }

  // Nonce calls are answered in the order they came by a coroutine of their
  // own, so that one waiting for the replay store's lock never holds up the
  // channel: state and diagnostics calls are served meanwhile. Past
  // kMaxQueuedNonceCalls the channel is read no further until one has been
  // answered, as it was not read at all while a call was served before.
  asio::awaitable<void> queueNonceCall(privmsg::NonceCall m) {
    while (nonceCalls_.size() >= kMaxQueuedNonceCalls && !ended_) co_await nonceRoom_.async_wait(use);
    nonceCalls_.push_back(std::move(m));
    if (answeringNonces_) co_return;
    answeringNonces_ = true;
    asio::co_spawn(ioc_, answerNonceCalls(), asio::bind_cancellation_slot(nonceCancel_.slot(), asio::detached));
  }

  asio::awaitable<void> answerNonceCalls() {
    while (!nonceCalls_.empty() && !ended_) {
      privmsg::NonceCall m = std::move(nonceCalls_.front());
      nonceCalls_.pop_front();
      nonceRoom_.cancel();
      TimePoint now = clock_();
      TimePoint at = (m.at > now + kWorkerClockSkew || m.at < now - kWorkerClockSkew) ? now : m.at;
      auto ok = co_await ops_.acceptNonce(std::move(m.nonce), at);
      send(privmsg::MonitorMessage(privmsg::Reply{m.id, ok.has_value(), ok ? std::string() : ok.error().text()}));
    }
    nonceCalls_.clear();
    answeringNonces_ = false;
  }

  bool reloadDone(const privmsg::ReloadDone& done) {
    if (!reloading_) {
      refuse(Error("privmsg: reload answer without a reload"));
      return false;
    }
    reloading_ = false;
    reload_->finish(done);
    if (reloadAgain_) {
      reloadAgain_ = false;
      startReload();
    }
    return true;
  }

  bool startHelper(privmsg::HelperCall m) {
    if (helpers_.contains(m.id)) {
      refuse(Error("privmsg: helper call id " + std::to_string(m.id) + " is already running"));
      return false;
    }
    if (helpers_.size() >= privmsg::kMaxHelperRuns) {
      refuse(Error("privmsg: more than " + std::to_string(privmsg::kMaxHelperRuns) + " helper runs at once"));
      return false;
    }
    auto cancel = std::make_shared<asio::cancellation_signal>();
    helpers_.emplace(m.id, cancel);
    std::uint32_t id = m.id;
    // The signal lives until the run has completed: its slot is in use until then.
    asio::co_spawn(ioc_, runHelper(std::move(m)),
                   asio::bind_cancellation_slot(cancel->slot(), [this, id, cancel](std::exception_ptr) {
                     helpers_.erase(id);
                   }));
    return true;
  }

  asio::awaitable<void> runHelper(privmsg::HelperCall m) {
    auto out = co_await ops_.runHelper(m.action, std::move(m.input), deadlineAfter(m.timeout));
    privmsg::Reply reply{m.id, out.has_value(), out ? std::move(*out) : out.error().text()};
    if (reply.ok && reply.text.size() > privmsg::kMaxReplyBytes) {
      reply.ok = false;
      reply.text = "configuration helper failed: output longer than " + std::to_string(privmsg::kMaxReplyBytes) + " bytes";
    }
    if (reply.text.size() > privmsg::kMaxReplyBytes) reply.text.resize(privmsg::kMaxReplyBytes);
    send(privmsg::MonitorMessage(std::move(reply)));
  }

  // A dropped event is still answered: the worker does not wait on the log.
  asio::awaitable<void> recordAudit(privmsg::AuditCall m) {
    if (!auditLimit_.admit(std::chrono::steady_clock::now(), auditCost(m))) co_return;
    if (std::uint64_t dropped = auditLimit_.takeDropped(); dropped > 0)
      co_await ops_.audit(std::string(kAuditDroppedEvent),
                          std::to_string(dropped) + " audit events of the worker were dropped: over the rate limit");
    co_await ops_.audit(std::move(m.event), std::move(m.detail));
  }

  void refuse(Error why) {
    if (!violation_) violation_ = std::move(why);
    killWorker(pid_);
  }

  // The worker is gone or refused: nothing it asked for keeps running.
  void end() {
    if (ended_) return;
    ended_ = true;
    stopTimer_.cancel();
    for (auto& [id, cancel] : helpers_) cancel->emit(asio::cancellation_type::terminal);
    if (answeringNonces_) nonceCancel_.emit(asio::cancellation_type::terminal);
    nonceRoom_.cancel();
    boost::system::error_code ignored;
    channel_.close(ignored);
  }

  void send(privmsg::MonitorMessage message) {
    if (ended_) return;
    if (auto held = outbox_.push(privmsg::encode(message)); !held) {
      refuse(std::move(held.error()));
      end();
      return;
    }
    if (writing_) return;
    writing_ = true;
    asio::co_spawn(ioc_, drain(), asio::detached);
  }

  asio::awaitable<void> drain() {
    while (!outbox_.empty() && !ended_) {
      auto [ec, n] = co_await asio::async_write(channel_, asio::buffer(outbox_.front()), use);
      if (ec) break;
      outbox_.pop();
    }
    outbox_.clear();
    writing_ = false;
  }

  asio::io_context& ioc_;
  pid_t pid_;
  asio::posix::stream_descriptor channel_;
  PrivilegedOps& ops_;
  const Clock& clock_;
  MonitorReload* reload_;
  asio::steady_timer stopTimer_;
  std::map<std::uint32_t, std::shared_ptr<asio::cancellation_signal>> helpers_;
  std::deque<privmsg::NonceCall> nonceCalls_;
  bool answeringNonces_ = false;
  asio::cancellation_signal nonceCancel_;
  // Never expires: cancelled when a queued nonce call leaves room for the next.
  asio::steady_timer nonceRoom_{ioc_, asio::steady_timer::time_point::max()};
  privmsg::Outbox outbox_;
  RateLimit auditLimit_;
  bool writing_ = false;
  bool ended_ = false;
  bool stopRequested_ = false;
  bool reloading_ = false;
  bool reloadAgain_ = false;
  std::optional<Error> violation_;
  std::optional<std::string> failure_;
};

}  // namespace

Status runMonitor(pid_t pid, int channel, PrivilegedOps& ops, const Clock& clock, StopToken stop,
                  std::chrono::steady_clock::duration stopLimit, ReloadToken reloads, MonitorReload* reload) {
  asio::io_context ioc(1);
  Monitor monitor(ioc, pid, channel, ops, clock, reload);
  monitor.start();
  {
    StopCallback onStop(stop, [&] { asio::post(ioc, [&] { monitor.requestStop(stopLimit); }); });
    ReloadCallback onReload(reloads, [&] { asio::post(ioc, [&] { monitor.startReload(); }); });
    // Returns once the channel has ended and every helper run has completed.
    ioc.run();
  }
  int status = reap(pid);
  if (monitor.violation()) return fail(Error::wrap("stopped the worker: ", *monitor.violation()));
  if (monitor.failure()) return fail(*monitor.failure());
  if (monitor.stopRequested() && WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(exitText(status));
}

}  // namespace ha
