// The messages between the daemon's unprivileged worker and its root monitor:
// small fixed records, each field bounded, framed by a 4-byte length. The
// monitor decodes what the worker sends and refuses anything that does not
// decode exactly, so that a worker taken over by an attacker can ask for the
// privileged operations and nothing else.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

#include "ha/clock.h"
#include "ha/error.h"
#include "ha/privileged.h"

namespace ha::privmsg {

// An apply request's body is at most 256 KiB; encoded again for the helper its
// escapes can make it up to six times longer.
inline constexpr std::size_t kMaxHelperInputBytes = 2 * 1024 * 1024;
// What a helper run may answer (its output, or the failure text).
inline constexpr std::size_t kMaxReplyBytes = 16 * 1024 * 1024;
// A nonce one byte past the store's longest is still refused by the store for
// its length: longer ones travel cut to this.
inline constexpr std::size_t kMaxNonceBytes = 257;
inline constexpr std::size_t kMaxEventBytes = 32;
// An error event holds a failure text, which can be a whole helper failure:
// the worker cuts it to what the system logger takes in one message.
inline constexpr std::size_t kMaxAuditDetailBytes = 8192;
inline constexpr std::size_t kMaxFailureBytes = 4096;
// A history entry holds two configurations; the one from before came from a
// helper run, itself bounded by the reply. The window file holds one.
inline constexpr std::size_t kMaxHistoryTextBytes = kMaxReplyBytes;
inline constexpr std::size_t kMaxHistoryStatusBytes = 256;
// A certificate chain, a key or a certificate of the node's identity: far
// larger than any P-256 material, far smaller than what could hurt.
inline constexpr std::size_t kMaxMaterialBytes = 64 * 1024;
inline constexpr std::size_t kMaxSyncRoleBytes = 16;
inline constexpr std::size_t kFrameHeaderBytes = 4;
// Helper runs the worker may have going at once: each is a root process
// holding its input. The worker waits for a free one rather than ask for more.
inline constexpr std::size_t kMaxHelperRuns = 64;
// The longest message and its fixed fields.
inline constexpr std::size_t kMaxWorkerFrameBytes =
    std::max({kMaxHelperInputBytes, kMaxAuditDetailBytes + kMaxEventBytes, kMaxFailureBytes, kMaxHistoryTextBytes}) + 64;
inline constexpr std::size_t kMaxMonitorFrameBytes = kMaxReplyBytes + 64;
static_assert(3 * kMaxMaterialBytes + kMaxSyncRoleBytes + 64 < kMaxMonitorFrameBytes);

// Worker to monitor. `id` names a call until its reply; ids are the worker's.
struct HelperCall {
  std::uint32_t id = 0;
  HelperAction action = HelperAction::State;
  std::chrono::milliseconds timeout{0};  // at most the helper's own deadline
  std::string input;
};
struct HelperCancel {
  std::uint32_t id = 0;
};
struct NonceCall {
  std::uint32_t id = 0;
  TimePoint at;
  std::string nonce;
};
struct AuditCall {
  std::uint32_t id = 0;
  std::string event;  // lower-case letters and '_'
  std::string detail;
};
// The history and the confirmation window; what the monitor writes is only
// ever an entry or a window that decodes as one, under names it chooses.
enum class HistoryOp : std::uint8_t { Begin = 1, Finish = 2, LoadWindow = 3, SaveWindow = 4, Newest = 5 };
struct HistoryCall {
  std::uint32_t id = 0;
  HistoryOp op = HistoryOp::Begin;
  std::int64_t seq = 0;  // Finish: the entry
  std::string text;      // Begin: the entry; Finish: the status (empty discards); SaveWindow: the window
};
// The worker's last word when it stops on an error of its own.
struct WorkerFailed {
  std::string text;
};
// The answer to a Reload: the new material is in use, or why not (the old is kept).
struct ReloadDone {
  bool ok = false;
  std::string text;
};
using WorkerMessage = std::variant<HelperCall, HelperCancel, NonceCall, AuditCall, WorkerFailed, HistoryCall, ReloadDone>;

// Monitor to worker.
struct Reply {
  std::uint32_t id = 0;
  bool ok = false;
  std::string text;  // the helper's output, or the error's text
};
struct StopWorker {};
// What a reload read and checked, for the worker's new connections: the
// listener's key pair and enrolled peer certificate, and the settings the
// worker answers with.
struct Reload {
  std::string chainPem;
  std::string keyPem;
  std::string peerDer;
  std::string syncRole;
};
using MonitorMessage = std::variant<Reply, StopWorker, Reload>;

// What the monitor holds for the worker: replies the worker has not read
// yet. A worker that keeps calling and never reads would otherwise have root
// keep every reply; one that leaves more than this unread is refused. A
// whole reply of the longest kind fits several times over, and a worker
// that reads as it should has a few at a time, whatever its load.
inline constexpr std::size_t kMaxUnreadReplies = 1024;
inline constexpr std::size_t kMaxUnreadBytes = 4 * kMaxMonitorFrameBytes;

// The frames for the worker in order, within the bounds above (or smaller
// ones, for tests and fuzzing).
class Outbox {
 public:
  explicit Outbox(std::size_t maxFrames = kMaxUnreadReplies, std::size_t maxBytes = kMaxUnreadBytes)
      : maxFrames_(maxFrames), maxBytes_(maxBytes) {}

  // Queues `frame` last; over a bound it is an error and nothing is queued.
  Status push(std::string frame);
  bool empty() const { return frames_.empty(); }
  std::size_t size() const { return frames_.size(); }
  std::size_t bytes() const { return bytes_; }
  // Stays where it is while frames are pushed behind it (it is being written).
  const std::string& front() const { return frames_.front(); }
  void pop();
  void clear();

 private:
  std::deque<std::string> frames_;
  std::size_t bytes_ = 0;
  std::size_t maxFrames_;
  std::size_t maxBytes_;
};

// Whole frames, length first.
std::string encode(const WorkerMessage& m);
std::string encode(const MonitorMessage& m);

// The body's length from a frame header; an error when it is over `limit`.
Result<std::size_t> frameLength(std::string_view header, std::size_t limit);

// One frame's body, after the header. Every field is checked against its
// bound; trailing bytes, unknown types and values are errors.
Result<WorkerMessage> decodeWorkerMessage(std::string_view body);
Result<MonitorMessage> decodeMonitorMessage(std::string_view body);

}  // namespace ha::privmsg
