#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <thread>

#include "cli/cli.h"
#include "ha/enrol.h"
#include "ha/preflight.h"
#include "ha/server.h"

namespace cli {

namespace {


// SIGINT and SIGTERM become a stop request while the daemon runs, SIGHUP a
// reload request: they are blocked in every thread (threads started later
// inherit the mask) and taken by one watcher thread with sigwait. The first
// stop signal requests the stop; later ones are absorbed so that a second
// signal cannot cut the shutdown short.
class StopOnSignals {
 public:
  StopOnSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &set_, &oldMask_);
    watcher_ = std::thread([this] { watch(); });
  }

  ~StopOnSignals() {
    done_.store(true);
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
    drainPending();
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }

  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  ha::StopToken token() { return source_.token(); }
  ha::ReloadToken reloadToken() { return reloads_.token(); }

 private:
  void watch() {
    while (!done_.load()) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (done_.load()) break;
      if (sig == SIGHUP) reloads_.requestReload();
      else source_.requestStop(sig == SIGINT ? "SIGINT" : "SIGTERM");
    }
  }

  // A signal that arrived after the watcher left is still absorbed: unblocking
  // it would otherwise end the process with the default action.
  void drainPending() {
    sigset_t pending;
    sigemptyset(&pending);
    while (sigpending(&pending) == 0 && (sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1 ||
                                         sigismember(&pending, SIGHUP) == 1)) {
      int sig = 0;
      sigwait(&set_, &sig);
      sigemptyset(&pending);
    }
  }

  sigset_t set_;
  sigset_t oldMask_;
  ha::StopSource source_;
  ha::ReloadSource reloads_;
  std::atomic<bool> done_{false};
  std::thread watcher_;
};

ha::json::Value checkValue(const ha::PreflightCheck& c) {
  ha::json::Object o{{"check", c.name}, {"ok", !c.error}, {"path", c.path}};
  if (c.error) o.emplace("error", c.error->text());
  if (!c.note.empty()) o.emplace("note", c.note);
  return o;
}

// What serve would run with but its operator may not mean: members of the
// file no setting reads, and a peer address the client will not reach as
// expected. Reported, not refused: serve runs with them as it always did.
std::vector<std::string> configurationFindings(const ha::ConfigFile& file) {
  std::vector<std::string> findings;
  for (const auto& m : file.unknown) findings.push_back(ha::describe(m));
  std::ranges::move(ha::peerAddressWarnings(file.config.peerAddress, file.config.peerCertFile),
                    std::back_inserter(findings));
  return findings;
}

// serve --check: what serve would load and check before it binds, and nothing more.
int checkServe(const Context& ctx) {
  auto file = ha::loadConfigFile(ctx.configPath);
  if (!file) return printFailure(file.error().text(), hintFor(file.error()), kFailed);
  const ha::Config& cfg = file->config;
  const ha::Preflight result = ha::preflight(ctx.configPath, cfg);
  ha::json::Array checks;
  for (const auto& c : result.checks) checks.push_back(checkValue(c));
  ha::json::Object doc{{"checks", std::move(checks)}, {"node_id", result.nodeID}, {"ok", true}};
  addWarnings(doc, configurationFindings(*file));
  if (const ha::Error* failed = result.firstError()) {
    doc["ok"] = false;
    addHint(doc, failed->text(), hintFor(*failed));
    doc.emplace("error", failed->text());
    printJSON(doc);
    return kFailed;
  }
  printJSON(doc);
  return kOK;
}

}  // namespace

int commandServe(Args args, const Context& ctx) {
  if (hasFlag(args, "check")) return checkServe(ctx);
  auto file = ha::loadConfigFile(ctx.configPath);
  if (!file) {
    cli::printError(file.error());
    printHint(hintFor(file.error()));
    return kFailed;
  }
  // The daemon runs with them as it always did; its log says so.
  printWarnings(configurationFindings(*file));
  ha::Status served;
  {
    StopOnSignals signals;
    served = ha::serve(signals.token(), file->config, ctx.clock, ha::Reloads{signals.reloadToken(), ctx.configPath});
  }
  if (!served) {
    cli::printError(served.error());
    return kFailed;
  }
  return kOK;
}

}  // namespace cli
