// The root side of the separated daemon: serves the worker's calls for the
// three privileged operations and nothing else, and watches the worker.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "ha/clock.h"
#include "ha/error.h"
#include "ha/privileged.h"
#include "ha/stop.h"

namespace ha {

// Serves the worker `pid` on `channel` (taken over) with `ops` until the
// worker goes away, then reaps it. `stop` asks the worker for its orderly
// stop; a worker still there `stopLimit` later is killed. Success only when
// the worker stopped on request with status 0. A message that does not decode
// or asks for more than its bounds is never served: the worker is killed, its
// helpers too, and the error says why. Helpers of a worker that goes away are
// killed before this returns.
Status runMonitor(pid_t pid, int channel, PrivilegedOps& ops, const Clock& clock, StopToken stop,
                  std::chrono::steady_clock::duration stopLimit);

}  // namespace ha
