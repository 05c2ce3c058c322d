// The operations of the daemon's request handling that need root: run the
// configuration helper, record a nonce in the replay store, write an audit
// event, and keep the history of applied configurations with the window of
// a confirmed push. The endpoints see only this interface, so that they are the same code
// whether the operations run in their own process (no separation) or in the
// root monitor, asked over a socket by the unprivileged worker.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ha/clock.h"
#include "ha/config.h"
#include "ha/confirm.h"
#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/history.h"

namespace ha {

class NonceStore;
class SystemLog;

// How long an accepted nonce is remembered and refused again.
inline constexpr auto kReplayWindow = std::chrono::minutes(5);

// The only helper actions there are; the numbers are also their wire form.
enum class HelperAction : std::uint8_t { State = 1, Diagnostics = 2, Apply = 3 };

std::string_view actionName(HelperAction action);
std::optional<HelperAction> helperActionOf(std::uint8_t wire);

class PrivilegedOps {
 public:
  virtual ~PrivilegedOps() = default;
  // The helper's standard output, or "configuration helper failed: %s"; the
  // helper is killed when the awaiting operation is cancelled.
  virtual boost::asio::awaitable<Result<std::string>> runHelper(HelperAction action, std::string input,
                                                                Deadline deadline) = 0;
  // The replay store's answer for `nonce` seen at `now`.
  virtual boost::asio::awaitable<Status> acceptNonce(std::string nonce, TimePoint now) = 0;
  // Written before it returns, so that a reply sent after it follows its line.
  virtual boost::asio::awaitable<void> audit(std::string event, std::string detail) = 0;
  // The history store's begin: the entry's sequence number once it is durably
  // written, or why it could not be.
  virtual boost::asio::awaitable<Result<std::int64_t>> beginHistory(HistoryEntry entry) = 0;
  // The store's finish with the helper's status; an empty status discards the entry.
  virtual boost::asio::awaitable<Status> finishHistory(std::int64_t seq, std::string status) = 0;
  // The newest entry without its two configurations, or nullopt for an empty history.
  virtual boost::asio::awaitable<Result<std::optional<HistoryEntry>>> newestHistory() = 0;
  // The confirmation window's file, as the daemon keeps it.
  virtual boost::asio::awaitable<Result<ConfirmationState>> loadConfirmation() = 0;
  virtual boost::asio::awaitable<Status> saveConfirmation(ConfirmationState state) = 0;
};

// The operations done in the calling process, with its own rights; audit
// events are stamped with `clock`.
std::unique_ptr<PrivilegedOps> directOps(const Config& cfg, NonceStore& nonces, SystemLog& systemLog,
                                         const Clock& clock);

}  // namespace ha
