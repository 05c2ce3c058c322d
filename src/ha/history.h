// History of applied configurations: one file per change the helper accepted,
// numbered by a sequence that only grows, so that any change can be looked at
// and taken back. Entries live in a directory of their own (root's alone,
// 0700; entries 0600: sections may hold secrets), beside the replay store.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/config.h"
#include "ha/error.h"
#include "ha/types.h"

namespace ha {

inline constexpr mode_t kHistoryDirMode = 0700;
inline constexpr mode_t kHistoryFileMode = 0600;
inline constexpr std::string_view kHistoryDirName = "history";
// The sender of a change made on this node (a rollback, a revert, an apply
// over the local socket).
inline constexpr std::string_view kLocalSender = "local";
// The status of an entry written before the helper ran; it stays only when
// the daemon stopped before the helper's answer could be recorded.
inline constexpr std::string_view kStatusInProgress = "in_progress";

// How the change came about; also the audit event of the two local kinds.
inline constexpr std::string_view kKindApply = "apply";
inline constexpr std::string_view kKindRollback = "rollback";
inline constexpr std::string_view kKindRevert = "revert";

// Members in the order of the file.
struct HistoryEntry {
  std::int64_t seq = 0;
  std::string time;
  std::string kind;
  std::string sender;             // the peer's node identity, or "local"
  std::string senderFingerprint;  // the peer certificate's; empty for local changes
  std::string nonce;
  std::string status;             // the helper's word
  std::string beforeDigest;
  std::string afterDigest;
  SharedConfig before;
  SharedConfig after;
};

Result<std::string> encodeHistoryEntry(const HistoryEntry& e);
Result<HistoryEntry> decodeHistoryEntry(std::string_view text);

// `history_dir`, else "history" in the directory of `nonce_file`.
std::string historyDir(const Config& cfg);

// The daemon's writer. One per daemon: its lock makes the choice of the next
// sequence number and the pruning one step among concurrent applies.
class HistoryStore {
 public:
  HistoryStore(std::string dir, std::int64_t keep) : dir_(std::move(dir)), keep_(keep) {}

  // Writes `entry` (status "in_progress") under the next sequence number and
  // returns that number; written atomically and durably, or an error and
  // nothing written. Called before the helper runs: a change that cannot be
  // recorded must not happen.
  Result<std::int64_t> begin(HistoryEntry entry);
  // The helper's answer: the entry is rewritten with `status`, then the
  // oldest entries beyond the newest `keep` are removed.
  Status finish(std::int64_t seq, std::string_view status);
  // The helper did not accept the change: the entry goes.
  void discard(std::int64_t seq);

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::int64_t keep_;
  std::mutex mu_;
};

// Readers, for the commands: they read the files directly and need no daemon.
// Sequence numbers present, oldest first; a missing directory is an empty history.
Result<std::vector<std::int64_t>> historySequences(const std::string& dir);
// "no history entry N" when there is none.
Result<HistoryEntry> readHistoryEntry(const std::string& dir, std::int64_t seq);
// The newest entry, or nullopt for an empty history.
Result<std::optional<HistoryEntry>> newestHistoryEntry(const std::string& dir);

// The file name of entry `seq` inside the history directory.
std::string historyFileName(std::int64_t seq);

}  // namespace ha
