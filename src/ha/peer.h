// Client side of the peer protocol over the pinned transport. Blocking calls
// for the command front end; each runs its own event loop.
#pragma once

#include <optional>
#include <string>

#include "ha/config.h"
#include "ha/deadline.h"
#include "ha/error.h"
#include "ha/json.h"
#include "ha/types.h"

namespace ha {

Result<Response> peerState(const Config& cfg, Deadline deadline);
// The reply's diagnostics object (absent when the reply has none).
Result<std::optional<json::Object>> peerDiagnostics(const Config& cfg, Deadline deadline);
// Reply and no error on HTTP 200; reply and error when the peer refused with a
// decodable reply; no reply and an error otherwise.
Outcome<Response> push(const Config& cfg, Deadline deadline);
// 48 lowercase hex digits from 24 random bytes (fallback: hash of the time).
std::string randomNonce();

}  // namespace ha
