// The local daemon's state over its Unix socket.
#pragma once

#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/httpclient.h"
#include "ha/types.h"

namespace ha {

// "talvo-ha daemon is not reachable: %w"; "daemon returned HTTP %d: %s" with the reply.
Outcome<Response> localStatus(const Config& cfg, Deadline deadline);

// The reply to a request to the local daemon other than the state: its HTTP
// status and body; "talvo-ha daemon is not reachable: %w" when there is none.
Result<httpclient::Reply> localExchange(const Config& cfg, std::string_view method, std::string target,
                                        std::string body, Deadline deadline);

}  // namespace ha
