// Client side of the peer protocol over the pinned transport. Blocking calls
// for the command front end; each runs its own event loop.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/clock.h"
#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/diff.h"
#include "ha/error.h"
#include "ha/json.h"
#include "ha/types.h"

namespace ha {

inline constexpr std::string_view kNotEnrolled = "peer is not enrolled";
inline constexpr std::string_view kSecondaryRefused =
    "refusing to push from a secondary node: it receives the configuration from its peer; rerun with --force";
inline constexpr std::string_view kEmptyOverFull =
    "refusing to replace the peer's configuration with an empty one; rerun with --force";

enum class SyncRole { Any, Primary, Secondary };
// nullopt for anything but "any", "primary" and "secondary".
std::optional<SyncRole> parseSyncRole(std::string_view text);

// Attached to the error of a query the peer answered with its error record
// (Error::fact): the record's `errors` entries, for a front end to show
// beside the error's text, which keeps the raw answer.
struct PeerErrors {
  std::vector<std::string> entries;
};

// A peer address and a peer certificate file.
bool peerEnrolled(const Config& cfg);

Result<Response> peerState(const Config& cfg, Deadline deadline);
// The reply's diagnostics object (absent when the reply has none).
Result<std::optional<json::Object>> peerDiagnostics(const Config& cfg, Deadline deadline);

struct PushOptions {
  bool dryRun = false;     // read, check and compare, then stop before the apply request
  bool ifChanged = false;  // send nothing when the peer's digest already equals this node's
  bool force = false;      // past the role and empty-over-full guards
  // A confirmed push: the peer reverts the change by itself unless it is
  // confirmed within this window.
  std::optional<std::chrono::seconds> confirm;
  // Confirm once the peer answers again over a fresh connection with the new
  // digest; false leaves the confirmation to the operator.
  bool autoConfirm = true;
};

// What the peer's state, read again after an apply's answer was lost, says
// of the configuration that was sent.
enum class Landing { Applied, NotApplied, Unknown };
struct LostAnswer {
  Landing landing = Landing::Unknown;
  std::optional<Error> stateError;  // why it is Unknown
};

struct PushOutcome {
  std::optional<Response> value;   // the peer's answer to the apply request
  std::optional<Error> error;
  bool unchanged = false;          // ifChanged found equal digests: nothing was sent
  std::optional<ConfigDiff> diff;  // dryRun: what the push would change on the peer
  bool refused = false;            // the error is a guard's or the peer's refusal, not a failure
  bool confirmed = false;          // a confirmed push that this node confirmed
  std::optional<LostAnswer> lostAnswer;  // the apply went out and its answer never came
  bool ok() const { return !error.has_value(); }
};

// Reply and no error on HTTP 200; reply and error when the peer refused with a
// decodable reply; no reply and an error otherwise. The wait for the apply's
// answer is not cut short by `deadline`: an answer given up on leaves the
// operator not knowing what the peer did. When it is lost all the same, the
// peer's state is read again to tell whether the configuration landed. The clock is read for the
// request's send time, and once more for the audit line of a refused
// ("sync_refused") or failed ("sync_failed") push that was no dry run.
PushOutcome push(const Config& cfg, Deadline deadline, const Clock& clock, const PushOptions& options = {});

inline constexpr std::string_view kPeerCannotConfirm =
    "the peer cannot confirm: it does not know confirmed pushes; push without --confirm";

// Confirms the change waiting on the peer (with `digest`, only that change):
// the peer's description of the window it closed.
Result<json::Value> peerConfirm(const Config& cfg, Deadline deadline, std::string_view digest);
// The sync role the peer reports; nullopt from a peer too old to say (HTTP 404).
Result<std::optional<std::string>> peerSyncRole(const Config& cfg, Deadline deadline);
// The peer's history member (newest entry, window, last revert).
Result<json::Value> peerHistory(const Config& cfg, Deadline deadline);

// An apply request from this node, sent at `now`: its node identity, a fresh nonce.
Request changeRequest(SharedConfig config, std::string digest, std::string baseDigest, TimePoint now);

// 48 lowercase hex digits from 24 random bytes (fallback: hash of `now`).
std::string randomNonce(TimePoint now);

}  // namespace ha
