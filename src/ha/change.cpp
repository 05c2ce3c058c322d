/*
 * Applies a configuration through the privileged helper with a history entry around it, and
 * reverts a pushed change whose confirmation does not come in time. applyChange reads the current
 * state, begins the entry, runs the helper and finishes the entry. ConfirmationKeeper holds the
 * open window in state_, saves it through ops_ and lets a timer start revert, which goes through
 * applyChange like any other change. Its flags are plain bools without a lock, so its methods
 * belong on one event loop. A caller reserves before a confirmed apply, opens the window after it,
 * and releases the reservation itself.
 */
#include "ha/change.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "ha/audit.h"

namespace ha {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kNoInput = "{}";

// The code is kept as a view, so it must point to text that outlives the outcome, such as a
// literal or a constant.
ChangeOutcome refusedWith(unsigned httpStatus, std::string_view code, Error e) {
  ChangeOutcome out;
  out.refused = CodedError{httpStatus, code, std::move(e)};
  return out;
}

std::string seqText(std::int64_t seq) { return std::to_string(seq); }

}  // namespace

// Any word not listed, even an empty one, maps to 200 and so counts as accepted; applyChange
// replaces an empty status before it asks.
unsigned httpStatusOfHelper(std::string_view status) {
  if (status == "conflict") return 409;
  if (status == "failed" || status == "rejected") return 422;
  return 200;
}

bool helperAccepted(std::string_view status) { return httpStatusOfHelper(status) == 200; }

// `ops`, `clock` and `config` are references held across suspensions, so the caller must keep them
// alive until the coroutine finishes. It does not consult ConfirmationKeeper; whether a change may
// start now is the caller's check.
asio::awaitable<ChangeOutcome> applyChange(PrivilegedOps& ops, const Clock& clock, const SharedConfig& config,
                                           std::string digest, std::string baseDigest, ChangeSource source) {
  // Built before anything else, so that an input that cannot be made leaves no history entry
  // behind.
  auto input = applyInput(config, baseDigest);
  if (!input) co_return refusedWith(500, "apply_failed", input.error());

  // The configuration before, from the helper itself just before the apply:
  // what taking this change back restores.
  auto stateOut = co_await ops.runHelper(HelperAction::State, std::string(kNoInput), kNoDeadline);
  auto before = stateOut ? decodeLocalState(*stateOut) : Result<LocalStateResult>(fail(stateOut.error()));
  if (!before)
    co_return refusedWith(500, kHistoryUnavailable,
                          Error::wrap("cannot record the change: the configuration before it is unknown: ", before.error()));

  HistoryEntry entry;
  entry.time = formatTime(clock());
  entry.kind = std::string(source.kind);
  entry.sender = std::move(source.sender);
  entry.senderFingerprint = std::move(source.senderFingerprint);
  entry.nonce = std::move(source.nonce);
  // Copied, not moved: the same digest and configuration go into the outcome further down.
  entry.beforeDigest = before->digest;
  entry.afterDigest = std::move(digest);
  entry.before = before->config;
  entry.after = config;
  auto seq = co_await ops.beginHistory(std::move(entry));
  if (!seq) co_return refusedWith(500, kHistoryUnavailable, Error::wrap("cannot record the change: ", seq.error()));

  auto out = co_await ops.runHelper(HelperAction::Apply, std::move(*input), kNoDeadline);
  auto result = out ? decodeApplyResult(*out) : Result<ApplyResult>(fail(out.error()));
  if (!result) {
    co_await ops.finishHistory(*seq, {});
    co_return refusedWith(500, "apply_failed", result.error());
  }
  ChangeOutcome done;
  // An empty status would pass helperAccepted as 200; named "failed" it maps to 422 and the entry
  // is dropped.
  done.status = result->status.empty() ? "failed" : result->status;
  done.result = std::move(*result);
  done.beforeDigest = std::move(before->digest);
  done.before = std::move(before->config);
  // `refused` stays unset here and seq stays 0, so a caller must look at status as well to learn
  // that the helper said no.
  if (!helperAccepted(done.status)) {
    co_await ops.finishHistory(*seq, {});
    co_return done;
  }
  done.seq = *seq;
  if (auto st = co_await ops.finishHistory(*seq, done.status); !st)
    // The change is made and its entry exists; only the helper's word is
    // missing from it ("in_progress"). Said, not hidden.
    co_await ops.audit("error", std::string(kHistoryUnavailable) + ": cannot record the outcome of entry " +
                                    seqText(*seq) + ": " + st.error().text());
  co_return done;
}

// The clock is kept by reference, as ops is: both must outlive the keeper, and a temporary Clock
// would dangle.
ConfirmationKeeper::ConfirmationKeeper(asio::io_context& ioc, PrivilegedOps& ops, const Clock& clock)
    : ioc_(ioc), ops_(ops), clock_(clock), timer_(ioc) {}

asio::awaitable<void> ConfirmationKeeper::start() {
  auto loaded = co_await ops_.loadConfirmation();
  if (!loaded) {
    co_await ops_.audit("error", std::string(kHistoryUnavailable) + ": " + loaded.error().text());
    co_return;
  }
  state_ = std::move(*loaded);
  arm();
}

// The flag is needed beside the cancel, because a timer handler that is already queued can no
// longer be cancelled; it sees stopped_ and returns.
void ConfirmationKeeper::stop() {
  stopped_ = true;
  timer_.cancel();
}

std::optional<CodedError> ConfirmationKeeper::refusal() const {
  // Tested first because pending stays set during a revert, and the last message would then invite
  // a confirmation that confirm refuses.
  if (reverting_)
    return CodedError{409, kConfirmationPending, Error("an unconfirmed change is being reverted; try again shortly")};
  if (opening_) return CodedError{409, kConfirmationPending, Error("a confirmed change is being applied")};
  if (state_.pending)
    return CodedError{409, kConfirmationPending,
                      Error("change " + seqText(state_.pending->seq) + " waits for its confirmation until " +
                            state_.pending->deadline + "; confirm it or let it revert first")};
  return std::nullopt;
}

// No suspension lies between the check and the flag, so two requests on the same loop cannot both
// get the reservation.
bool ConfirmationKeeper::reserve() {
  if (refusal()) return false;
  opening_ = true;
  return true;
}

void ConfirmationKeeper::release() { opening_ = false; }

asio::awaitable<Status> ConfirmationKeeper::save() { co_return co_await ops_.saveConfirmation(state_); }

asio::awaitable<Status> ConfirmationKeeper::open(PendingConfirmation window, std::chrono::seconds length) {
  // Overwrites any deadline the caller set. With a clock at 12:00:00 and a length of 300 s the
  // window ends at 12:05:00; kept as an absolute time, it still means the same after a restart.
  window.deadline = formatTime(clock_() + length);
  state_.pending = std::move(window);
  state_.lastRevert.reset();
  auto st = co_await save();
  if (!st) co_return st;
  arm();
  co_return Status{};
}

asio::awaitable<Result<PendingConfirmation>> ConfirmationKeeper::confirm(std::string_view digest, std::string_view by) {
  if (reverting_) co_return fail("too late: the change is being reverted");
  if (!state_.pending) co_return fail("no confirmation is pending");
  // An empty digest confirms whichever change is pending.
  if (!digest.empty() && digest != state_.pending->digest)
    co_return fail("the pending change applied " + state_.pending->digest + ", not " + std::string(digest));
  PendingConfirmation confirmed = *state_.pending;
  // save writes state_ as it stands, so the window must be cleared before the call; the copy puts
  // it back if the save fails.
  state_.pending.reset();
  if (auto st = co_await save(); !st) {
    state_.pending = confirmed;
    co_return fail(Error::wrap("cannot record the confirmation: ", st.error()));
  }
  timer_.cancel();
  co_await ops_.audit("confirm", "seq=" + seqText(confirmed.seq) + " digest=" + confirmed.digest + " by=" + std::string(by));
  co_return confirmed;
}

asio::awaitable<void> ConfirmationKeeper::changed() {
  if (!state_.lastRevert || state_.pending) co_return;
  state_.lastRevert.reset();
  if (auto st = co_await save(); !st)
    co_await ops_.audit("error", std::string(kHistoryUnavailable) + ": " + st.error().text());
}

void ConfirmationKeeper::arm() {
  if (!state_.pending || stopped_) return;
  auto deadline = parseTime(state_.pending->deadline);
  // A deadline that cannot be read is no reason to keep an unconfirmed change.
  auto left = deadline ? *deadline - clock_() : TimePoint::duration::zero();
  // The remaining time is clamped at zero: at 12:04:30 a 12:05:00 deadline leaves 30 s, at
  // 12:06:00 it fires at once. The wait runs on the steady clock, so later changes of the system
  // time do not move it, and setting a new expiry cancels an earlier wait.
  timer_.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(std::max(left, TimePoint::duration::zero())));
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec || stopped_ || !state_.pending || reverting_) return;
    asio::co_spawn(ioc_, revert(), asio::detached);
  });
}

asio::awaitable<void> ConfirmationKeeper::revert() {
  reverting_ = true;
  // A copy, because applyChange holds a reference into it while suspended and the fields are still
  // read after pending is reset.
  const PendingConfirmation window = *state_.pending;
  // The new digest as base: should anything have changed the node since,
  // the helper refuses, and the revert overwrites nothing it did not make.
  // Named before the co_await: g++ 12 destroys a temporary of a co_await expression twice.
  ChangeSource self{.kind = kKindRevert, .sender = std::string(kLocalSender)};
  auto outcome = co_await applyChange(ops_, clock_, window.revertTo, window.revertDigest, window.digest, std::move(self));
  RevertRecord record;
  record.time = formatTime(clock_());
  record.change = window.seq;
  record.seq = outcome.seq;
  record.digest = window.revertDigest;
  if (outcome.refused) {
    record.status = "failed";
    record.error = std::string(outcome.refused->code) + ": " + outcome.refused->error.text();
  } else {
    record.status = outcome.status;
    if (!helperAccepted(outcome.status) && outcome.result.errors)
      for (const auto& e : *outcome.result.errors) record.error += (record.error.empty() ? "" : "; ") + e;
  }
  // The window closes whatever the outcome, so the timer does not try a failed revert again;
  // lastRevert and the audit line carry the failure.
  state_.pending.reset();
  state_.lastRevert = record;
  std::string detail = "seq=" + seqText(window.seq) + " status=" + record.status + " digest=" + record.digest;
  if (record.seq > 0) detail += " entry=" + seqText(record.seq);
  if (!record.error.empty()) detail += " error=" + record.error;
  if (auto st = co_await save(); !st) detail += " (not recorded: " + st.error().text() + ")";
  co_await ops_.audit(std::string(kRevertEvent), detail);
  // Cleared last, so that refusal keeps other changes out until the result has been saved and
  // audited.
  reverting_ = false;
}

}  // namespace ha
