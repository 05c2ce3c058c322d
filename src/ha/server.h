// The sync daemon: TLS listener for the pinned peer, Unix socket for local tools.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "ha/clock.h"
#include "ha/config.h"
#include "ha/error.h"
#include "ha/platform.h"
#include "ha/stop.h"
#include "ha/types.h"

namespace ha {

inline constexpr std::size_t kMaxBodyBytes = 262144;
inline constexpr auto kClockWindow = std::chrono::minutes(5);
inline constexpr std::size_t kMaxNodeIDBytes = 128;
inline constexpr auto kShutdownGrace = std::chrono::seconds(10);
// The local socket's directory is open to all, so that tools find the socket;
// the socket itself is root's alone.
inline constexpr mode_t kSocketDirMode = 0755;
inline constexpr mode_t kSocketMode = 0600;

// Where a reload reads the configuration again, and what asks for one.
struct Reloads {
  ReloadToken token;
  std::string configPath;
};

// Runs until `stop` is requested (graceful shutdown, then success) or a server
// fails. `clock` is read once per request. Each reload request re-reads the
// configuration and the TLS material for new connections; one that fails
// changes nothing. Both are audited (`reload`, `stop`).
Status serve(StopToken stop, const Config& cfg, Clock clock, const Reloads& reloads = {});

// The apply request checks, in order; the error text is the message to answer.
Status validateRequest(const Request& req, TimePoint now);

}  // namespace ha
