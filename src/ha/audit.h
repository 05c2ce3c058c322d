// Audit trail: one JSON line per event in the audit log, one system-log message.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ha/clock.h"
#include "ha/platform.h"

namespace ha {

// Datagrams longer than this are cut (at a character boundary): the system
// loggers take lines of at most 8 KiB and would otherwise drop the message.
inline constexpr std::size_t kMaxSystemLogMessage = 8192;

// The local system logger, reached over its datagram socket without ever
// waiting for it: a logger that stops reading must not stop the daemon. A
// message it cannot take at once is dropped and counted, and the count is
// sent ahead of the next message that gets through. One per process (the
// daemon builds one and passes it down); safe to use from several threads.
class SystemLog {
 public:
  // `sockets` is a seam for tests: the first one that accepts a connection is used.
  explicit SystemLog(std::span<const std::string_view> sockets = kSystemLogSockets);

  // `text` at facility daemon, severity informational (warning when
  // `warning`), stamped with `now`.
  void send(std::string_view text, TimePoint now, bool warning = false);
  // Messages dropped since the last count that reached the logger.
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  bool deliver(int priority, std::string_view text, TimePoint now) const;

  std::vector<std::string> sockets_;
  std::atomic<std::uint64_t> dropped_{0};
};

// The event of a change that reverted by itself; sent at severity warning.
inline constexpr std::string_view kRevertEvent = "revert";

// Cuts `text` to at most `limit` bytes, at a character boundary (a cut
// character would be replaced, and so lengthened, by the line's encoding).
void cutAtCharacter(std::string& text, std::size_t limit);

// Appends the event's line, stamped with `now`, to the audit log at `path`
// (nothing when empty), then sends "<event>: <detail>" to the system log.
// Never fails from the caller's point of view.
void audit(SystemLog& systemLog, const std::string& path, std::string_view event, std::string_view detail,
           TimePoint now);

// 64 lowercase hex digits of SHA-256 over the text's bytes, no prefix.
std::string fingerprintString(std::string_view text);

}  // namespace ha
