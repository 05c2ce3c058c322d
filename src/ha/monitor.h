// The root side of the separated daemon: serves the worker's calls for the
// three privileged operations and nothing else, and watches the worker.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string_view>
#include <optional>

#include "ha/clock.h"
#include "ha/error.h"
#include "ha/privileged.h"
#include "ha/privmsg.h"
#include "ha/stop.h"

namespace ha {

// The audit events of the worker reach the log at most this fast, counted in
// bytes of the lines they add: a burst of 512 KiB after a quiet spell (some
// two thousand apply lines), then 1 KiB a second (four apply lines a second,
// where a pair applies a few times an hour). A worker taken over can so add
// no more than about 3.6 MB an hour, which the log's rotation keeps within
// bounds; events over the rate are dropped and counted, and the count is the
// line written before the next event that gets through.
inline constexpr std::uint64_t kWorkerAuditBurstBytes = 512 * 1024;
inline constexpr std::uint64_t kWorkerAuditBytesPerSecond = 1024;
inline constexpr std::string_view kAuditDroppedEvent = "audit_dropped";

// The root side of a reload: what the monitor reads and checks for the
// worker, and what it does with the worker's answer.
class MonitorReload {
 public:
  virtual ~MonitorReload() = default;
  // The material for the worker, or nullopt when the reload cannot go ahead
  // (and has said why).
  virtual std::optional<privmsg::Reload> prepare() = 0;
  // The worker's answer to the material of the last prepare().
  virtual void finish(const privmsg::ReloadDone& done) = 0;
};

// Serves the worker `pid` on `channel` (taken over) with `ops` until the
// worker goes away, then reaps it. `stop` asks the worker for its orderly
// stop; a worker still there `stopLimit` later is killed. Success only when
// the worker stopped on request with status 0. A message that does not decode
// or asks for more than its bounds is never served, nor is a worker that
// leaves more replies unread than the bounds of `privmsg::Outbox`: the worker
// is killed, its helpers too, and the error says why. Helpers of a worker that
// goes away are killed before this returns. The worker leads a process group
// of its own, which is killed whole with it and before it is reaped.
// Each request of `reloads` runs `reload` (one at a time: requests that come
// while the worker has not answered make one more reload after it); a reload
// answer nobody asked for is a violation.
Status runMonitor(pid_t pid, int channel, PrivilegedOps& ops, const Clock& clock, StopToken stop,
                  std::chrono::steady_clock::duration stopLimit, ReloadToken reloads = {},
                  MonitorReload* reload = nullptr);

}  // namespace ha
