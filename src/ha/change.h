// A change of this node's configuration as the daemon makes it: recorded in
// the history before the helper runs (a change that cannot be taken back
// does not happen), applied through the helper, and, for a confirmed push,
// kept under a window that reverts it by itself unless it is confirmed.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ha/clock.h"
#include "ha/confirm.h"
#include "ha/error.h"
#include "ha/history.h"
#include "ha/local.h"
#include "ha/privileged.h"
#include "ha/types.h"

namespace ha {

// The error codes of a change that was refused before the helper ran.
inline constexpr std::string_view kHistoryUnavailable = "history_unavailable";
inline constexpr std::string_view kConfirmationPending = "confirmation_pending";

// Who asked for the change, as the history keeps it.
struct ChangeSource {
  std::string_view kind = kKindApply;
  std::string sender;
  std::string senderFingerprint;
  std::string nonce;
};

// A failure answered with an error answer: its HTTP status and code.
struct CodedError {
  unsigned httpStatus;
  std::string_view code;
  Error error;
};

struct ChangeOutcome {
  std::optional<CodedError> refused;  // set: nothing was applied
  ApplyResult result;
  std::string status;  // the helper's status, "failed" when it gave none
  std::int64_t seq = 0;  // the history entry; 0 when the helper did not accept
  std::string beforeDigest;
  SharedConfig before;
};

// "conflict" 409, "failed" and "rejected" 422, any other word 200.
unsigned httpStatusOfHelper(std::string_view status);
bool helperAccepted(std::string_view status);

// Reads the configuration before, records the entry, runs the helper's apply
// with `baseDigest`, then records its answer (or removes the entry when the
// helper did not accept the change).
boost::asio::awaitable<ChangeOutcome> applyChange(PrivilegedOps& ops, const Clock& clock, const SharedConfig& config,
                                                  std::string digest, std::string baseDigest, ChangeSource source);

// The window of a confirmed push on this node. One per daemon, on the loop
// that serves the requests; everything privileged goes through `ops`.
class ConfirmationKeeper {
 public:
  ConfirmationKeeper(boost::asio::io_context& ioc, PrivilegedOps& ops, const Clock& clock);

  // Reads the window kept on disk: one whose deadline has passed (the daemon
  // was down) reverts at once, one still open is waited for.
  boost::asio::awaitable<void> start();
  void stop();

  // Why a change may not start now: a window is open (or being opened, or
  // its change being reverted). Nullopt: go ahead.
  std::optional<CodedError> refusal() const;
  // For the duration of a confirmed apply, between the check and the window.
  bool reserve();
  void release();

  // Written durably before the push is answered.
  boost::asio::awaitable<Status> open(PendingConfirmation window, std::chrono::seconds length);
  // "no confirmation is pending"; with a digest, the window must be that change's.
  boost::asio::awaitable<Result<PendingConfirmation>> confirm(std::string_view digest, std::string_view by);
  // A change went through that was not a revert: the pair runs on a chosen configuration again.
  boost::asio::awaitable<void> changed();

  const ConfirmationState& state() const { return state_; }

 private:
  boost::asio::awaitable<void> revert();
  void arm();
  boost::asio::awaitable<Status> save();

  boost::asio::io_context& ioc_;
  PrivilegedOps& ops_;
  const Clock& clock_;
  boost::asio::steady_timer timer_;
  ConfirmationState state_;
  bool opening_ = false;
  bool reverting_ = false;
  bool stopped_ = false;
};

}  // namespace ha
