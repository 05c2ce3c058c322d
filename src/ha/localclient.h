// The local daemon's state over its Unix socket.
#pragma once

#include <optional>

#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/httpclient.h"
#include "ha/loaded.h"
#include "ha/types.h"

namespace ha {

// "talvo-ha daemon is not reachable: %w"; "daemon returned HTTP %d: %s" with the reply.
Outcome<Response> localStatus(const Config& cfg, Deadline deadline);

// The reply to a request to the local daemon other than the state: its HTTP
// status and body; "talvo-ha daemon is not reachable: %w" when there is none.
Result<httpclient::Reply> localExchange(const Config& cfg, std::string_view method, std::string target,
                                        std::string body, Deadline deadline);

// What the local daemon serves with; nullopt from a daemon too old to say
// (HTTP 404). "daemon returned HTTP %d" for any other answer than 200.
Result<std::optional<LoadedAnswer>> localLoaded(const Config& cfg, Deadline deadline);

}  // namespace ha
