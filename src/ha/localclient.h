// The local daemon's state over its Unix socket.
#pragma once

#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/types.h"

namespace ha {

// "talvo-ha daemon is not reachable: %w"; "daemon returned HTTP %d: %s" with the reply.
Outcome<Response> localStatus(const Config& cfg, Deadline deadline);

}  // namespace ha
