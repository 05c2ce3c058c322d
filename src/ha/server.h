// The sync daemon: TLS listener for the pinned peer, Unix socket for local tools.
#pragma once

#include <chrono>
#include "ha/stop.h"
#include <string>
#include <string_view>

#include "ha/config.h"
#include "ha/error.h"
#include "ha/platform.h"
#include "ha/types.h"

namespace ha {

inline constexpr std::size_t kMaxBodyBytes = 262144;
inline constexpr auto kClockWindow = std::chrono::minutes(5);
inline constexpr auto kReplayWindow = std::chrono::minutes(5);
inline constexpr std::size_t kMaxNodeIDBytes = 128;
inline constexpr auto kShutdownGrace = std::chrono::seconds(10);

// Runs until `stop` is requested (graceful shutdown, then success) or a server fails.
Status serve(StopToken stop, const Config& cfg);

// installation_id of the installation record, else the host name, else "unknown".
std::string nodeIdentity(std::string_view installationRecord = kInstallationRecord);

// The apply request checks, in order; the error text is the message to answer.
Status validateRequest(const Request& req, TimePoint now);

}  // namespace ha
