// The window of a confirmed push: a change that the receiving node takes
// back by itself unless a confirmation arrives in time. The window lives in a
// file beside the history, written before the push is answered, so that it
// outlasts a restart of the daemon and of the machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/history.h"
#include "ha/types.h"

namespace ha {

inline constexpr auto kMinConfirmWindow = std::chrono::seconds(30);
inline constexpr auto kMaxConfirmWindow = std::chrono::hours(1);
inline constexpr std::string_view kConfirmationFileName = "confirmation.json";

// Members in the order of the file.
struct PendingConfirmation {
  std::int64_t seq = 0;  // the history entry of the change that waits
  std::string appliedAt;
  std::string deadline;
  std::string sender;
  std::string senderFingerprint;
  std::string digest;        // what the change applied
  std::string revertDigest;  // what a revert brings back
  SharedConfig revertTo;
};

struct RevertRecord {
  std::string time;
  std::int64_t change = 0;  // the history entry of the change taken back
  std::int64_t seq = 0;  // the revert's own history entry; 0 when none was written
  std::string status;    // the helper's word, or "failed"
  std::string digest;    // the configuration it brought back
  std::string error;     // why it failed, when it did
};

struct ConfirmationState {
  std::optional<PendingConfirmation> pending;
  // Kept until the next change that is not a revert: until then the pair
  // runs on a configuration nobody chose.
  std::optional<RevertRecord> lastRevert;
};

Result<std::string> encodeConfirmationState(const ConfirmationState& s);
Result<ConfirmationState> decodeConfirmationState(std::string_view text);
// Both small summaries, for status and the history endpoint.
json::Value toValue(const PendingConfirmation& p);
json::Value toValue(const RevertRecord& r);

// What a node tells of its history, in status and over /v1/history:
// {"confirmation":…,"last_revert":…,"newest":{"seq","time","sender"}}, each
// null when there is none.
json::Object historyMember(const std::optional<HistoryEntry>& newest, const ConfirmationState& s);

std::string confirmationPath(const std::string& historyDir);
// A missing file is a state with nothing in it.
Result<ConfirmationState> readConfirmationState(const std::string& path);
// Atomic and durable, 0600.
Status writeConfirmationState(const std::string& path, const ConfirmationState& s);

// "confirmation window must be 30 to 3600 seconds" outside the bounds.
Result<std::chrono::seconds> confirmWindow(std::int64_t seconds);

}  // namespace ha
