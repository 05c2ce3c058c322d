/*
 * Carries out the privileged operations in the calling process, and translates helper actions to
 * their names and from their wire numbers. DirectOps passes each operation on to the helper, the
 * replay store, the audit log, the history store or the confirmation file. The history,
 * confirmation and audit operations are coroutines in form only: they run to their end without
 * suspending, and the event loop waits for them.
 */
#include "ha/privileged.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ha/audit.h"
#include "ha/fs.h"
#include "ha/local.h"
#include "ha/nonce.h"

namespace ha {

namespace asio = boost::asio;

namespace {

class DirectOps final : public PrivilegedOps {
 public:
  DirectOps(const Config& cfg, NonceStore& nonces, SystemLog& systemLog, const Clock& clock)
      : cfg_(cfg),
        nonces_(nonces),
        systemLog_(systemLog),
        clock_(clock),
        history_(historyDir(cfg), cfg.historyKeep),
        confirmationPath_(confirmationPath(history_.dir())) {}

  asio::awaitable<Result<std::string>> runHelper(HelperAction action, std::string input, Deadline deadline) override {
    return callHelperText(cfg_, actionName(action), std::move(input), deadline);
  }

  // Another writer holds the replay store's lock for a write's time at most
  // (only a stopped one holds it for kLockWait); the wait for it is on the
  // loop's timer, so that the requests that do not need it are served meanwhile.
  asio::awaitable<Status> acceptNonce(std::string nonce, TimePoint now) override {
    LockBackoff backoff;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (;;) {
      // Each attempt uses the same `now`, so that waiting for the lock does not shift the time the
      // nonce was seen. The nonce is not moved, since a retry needs it again.
      Status st = nonces_.tryAccept(nonce, now, kReplayWindow);
      // Acceptance and every error other than a busy lock are final; only LockBusy is worth
      // another attempt.
      if (st || !st.error().fact<LockBusy>()) co_return st;
      auto wait = backoff.nextPause();
      // No further pause means that the waiting time is used up, and the last busy error becomes
      // the answer.
      if (!wait) co_return st;
      pause.expires_after(*wait);
      // as_tuple delivers a cancelled wait as an error code instead of an exception; the call then
      // ends with the busy error and never as an acceptance.
      if (auto [ec] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable)); ec) co_return st;
    }
  }

  asio::awaitable<void> audit(std::string event, std::string detail) override {
    ha::audit(systemLog_, cfg_.auditFile, event, detail, clock_());
    co_return;
  }

  asio::awaitable<Result<std::int64_t>> beginHistory(HistoryEntry entry) override {
    co_return history_.begin(std::move(entry));
  }

  asio::awaitable<Status> finishHistory(std::int64_t seq, std::string status) override {
    if (status.empty()) {
      // The caller gets success for a discard whatever became of the entry.
      history_.discard(seq);
      co_return Status{};
    }
    co_return history_.finish(seq, status);
  }

  asio::awaitable<Result<std::optional<HistoryEntry>>> newestHistory() override {
    auto newest = newestHistoryEntry(history_.dir());
    // The first test is for a failed read, the second for an empty history.
    if (newest && *newest) {
      (*newest)->before = {};
      (*newest)->after = {};
    }
    co_return newest;
  }

  asio::awaitable<Result<ConfirmationState>> loadConfirmation() override {
    co_return readConfirmationState(confirmationPath_);
  }

  asio::awaitable<Status> saveConfirmation(ConfirmationState state) override {
    co_return writeConfirmationState(confirmationPath_, state);
  }

 private:
  // These are references, so the caller's objects must outlive this one.
  const Config& cfg_;
  NonceStore& nonces_;
  SystemLog& systemLog_;
  const Clock& clock_;
  // Must stay declared before confirmationPath_, whose initializer calls history_.dir(): members
  // are initialized in the order of their declaration.
  HistoryStore history_;
  const std::string confirmationPath_;
};

}  // namespace

std::string_view actionName(HelperAction action) {
  switch (action) {
    case HelperAction::State: return "state";
    case HelperAction::Diagnostics: return "diagnostics";
    case HelperAction::Apply: return "apply";
  }
  // Reached only with a value outside the enumeration.
  return "";
}

// Goes through the known numbers instead of casting, so that a byte such as 4 from the socket
// gives nullopt and never an action without a name.
std::optional<HelperAction> helperActionOf(std::uint8_t wire) {
  switch (wire) {
    case static_cast<std::uint8_t>(HelperAction::State): return HelperAction::State;
    case static_cast<std::uint8_t>(HelperAction::Diagnostics): return HelperAction::Diagnostics;
    case static_cast<std::uint8_t>(HelperAction::Apply): return HelperAction::Apply;
  }
  return std::nullopt;
}

std::unique_ptr<PrivilegedOps> directOps(const Config& cfg, NonceStore& nonces, SystemLog& systemLog,
                                         const Clock& clock) {
  return std::make_unique<DirectOps>(cfg, nonces, systemLog, clock);
}

}  // namespace ha
