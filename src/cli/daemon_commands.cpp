#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cli/cli.h"
#include "ha/localclient.h"
#include "ha/peer.h"
#include "ha/server.h"

namespace cli {

namespace {

using namespace std::chrono_literals;
using ha::json::Object;
using ha::json::Value;

constexpr auto kStateDeadline = 35s;
constexpr auto kStatusDeadline = 40s;
constexpr auto kSyncDeadline = 120s;

// SIGINT and SIGTERM become a stop request while the daemon runs: they are
// blocked in every thread (threads started later inherit the mask) and taken
// by one watcher thread with sigwait. The first requests the stop; later ones
// are absorbed so that a second signal cannot cut the shutdown short.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, &oldPipe_);
    watcher_ = std::thread([this] { watch(); });
  }

  ~StopOnSignals() {
    done_.store(true);
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    drainPending();
    sigaction(SIGPIPE, &oldPipe_, nullptr);
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  ha::StopToken token() { return source_.token(); }

 private:
  void watch() {
    while (!done_.load()) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (!done_.load()) source_.requestStop();
    }
  }

  // A signal that arrived after the watcher left is still absorbed: unblocking
  // it would otherwise end the process with the default action.
  void drainPending() {
    sigset_t pending;
    sigemptyset(&pending);
    while (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1)) {
      int sig = 0;
      sigwait(&set_, &sig);
      sigemptyset(&pending);
    }
  }

  sigset_t set_;
  sigset_t oldMask_;
  struct sigaction oldPipe_ {};
  ha::StopSource source_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

}  // namespace

int commandServe(Args, const std::string& configPath) {
  auto cfg = ha::loadConfig(configPath);
  if (!cfg) {
    cli::printError(cfg.error());
    return kFailed;
  }
  ha::Status served;
  {
    StopOnSignals signals;
    served = ha::serve(signals.token(), *cfg, ha::systemClock());
  }
  if (!served) {
    cli::printError(served.error());
    return kFailed;
  }
  return kOK;
}

int commandState(Args, const std::string& configPath) {
  auto cfg = ha::loadConfig(configPath);
  if (!cfg) {
    return printFailure(cfg.error().text(), kFailed);
  }
  auto local = ha::localStatus(*cfg, ha::deadlineAfter(kStateDeadline));
  if (!local.ok()) {
    Object doc = failureDocument(local.error->text());
    doc.emplace("config", publicConfig(*cfg));
    printJSON(doc);
    return kFailed;
  }
  printJSON(Object{{"ok", true},
                   {"local", ha::toValue(*local.value)},
                   {"config", publicConfig(*cfg)},
                   {"identity", identityInfo(*cfg)}});
  return kOK;
}

int commandStatus(Args, const std::string& configPath) {
  auto cfg = ha::loadConfig(configPath);
  if (!cfg) {
    return printFailure(cfg.error().text(), kFailed);
  }
  // One deadline for every call below: the command as a whole answers within it.
  ha::Deadline deadline = ha::deadlineAfter(kStatusDeadline);
  Object doc{{"ok", false}, {"config", publicConfig(*cfg)}, {"identity", identityInfo(*cfg)}};

  auto local = ha::localStatus(*cfg, deadline);
  if (local.ok()) {
    doc.emplace("local", ha::toValue(*local.value));
  } else {
    doc.emplace("local_error", local.error->text());
  }

  if (!peerEnrolled(*cfg)) {
    doc.emplace("peer_error", "peer is not enrolled");
    printJSON(doc);
    return kFailed;
  }
  auto peer = ha::peerState(*cfg, deadline);
  if (!peer) {
    doc.emplace("peer_error", peer.error().text());
    printJSON(doc);
    return kFailed;
  }
  doc.emplace("peer", ha::toValue(*peer));

  auto diagnostics = ha::peerDiagnostics(*cfg, deadline);
  if (diagnostics) {
    doc.emplace("peer_diagnostics", *diagnostics ? Value(**diagnostics) : Value(nullptr));
  } else {
    doc.emplace("peer_diagnostics_error", diagnostics.error().text());
  }

  doc.emplace("drift", local.ok() && local.value->digest != peer->digest);
  doc["ok"] = true;
  printJSON(doc);
  return kOK;
}

int commandSync(Args, const std::string& configPath) {
  auto cfg = ha::loadConfig(configPath);
  if (!cfg) {
    return printFailure(cfg.error().text(), kFailed);
  }
  auto pushed = ha::push(*cfg, ha::deadlineAfter(kSyncDeadline));
  Value result = pushed.value ? ha::toValue(*pushed.value) : Value(nullptr);
  if (!pushed.ok()) {
    Object doc = failureDocument(pushed.error->text());
    doc.emplace("result", std::move(result));
    printJSON(doc);
    return kRefused;
  }
  printJSON(Object{{"ok", true}, {"result", std::move(result)}});
  return kOK;
}

}  // namespace cli
