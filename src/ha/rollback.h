// Taking this node back to the configuration before a history entry: an
// ordinary change through the local daemon, with the current digest as base,
// so that the helper's conflict check still guards it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ha/clock.h"
#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/diff.h"
#include "ha/error.h"
#include "ha/types.h"

namespace ha {

struct RollbackOptions {
  bool dryRun = false;  // read and compare, then stop before anything is sent
  bool force = false;   // past the check that nothing changed since the entry
};

struct RollbackOutcome {
  std::optional<Response> value;   // the daemon's answer to the change
  std::optional<Error> error;
  bool refused = false;            // a check or the daemon said no (as opposed to a failure to ask)
  std::string digest;              // what the rollback applies
  std::string baseDigest;          // what the node held
  std::optional<ConfigDiff> diff;  // dryRun: what the rollback would change
  bool ok() const { return !error.has_value(); }
};

// Re-applies entry `seq`'s configuration before through the local daemon.
// Refused ("the configuration changed since entry N: …") when the current
// digest is no longer the entry's after digest, unless forced.
RollbackOutcome rollback(const Config& cfg, std::int64_t seq, Deadline deadline, const Clock& clock,
                         const RollbackOptions& options);

}  // namespace ha
