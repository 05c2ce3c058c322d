#include "ha/privileged.h"

#include "ha/audit.h"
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

  asio::awaitable<Status> acceptNonce(std::string nonce, TimePoint now) override {
    co_return nonces_.accept(nonce, now, kReplayWindow);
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
      history_.discard(seq);
      co_return Status{};
    }
    co_return history_.finish(seq, status);
  }

  asio::awaitable<Result<ConfirmationState>> loadConfirmation() override {
    co_return readConfirmationState(confirmationPath_);
  }

  asio::awaitable<Status> saveConfirmation(ConfirmationState state) override {
    co_return writeConfirmationState(confirmationPath_, state);
  }

 private:
  const Config& cfg_;
  NonceStore& nonces_;
  SystemLog& systemLog_;
  const Clock& clock_;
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
  return "";
}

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
