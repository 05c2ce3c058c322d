// A reload of the running daemon: the configuration, the node's key pair and
// the enrolled peer certificate read again, checked, and taken over for new
// connections; the settings that only a restart can change are named, not
// taken over.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ha/config.h"
#include "ha/error.h"
#include "ha/tls.h"

namespace ha {

struct Reloading {
  // The file's settings, with the restart-only members at their running values.
  Config next;
  tls::ServerMaterial material;
  tls::LoadedFingerprints fingerprints;
  // Restart-only members whose value in the file differs from the running one.
  std::vector<std::string> restartNeeded;
};

// Reads the configuration at `configPath` and the three files it names, and
// checks that they build the listener's TLS context; nothing is changed.
Result<Reloading> readReload(std::string_view configPath, const Config& running);

// The detail of the audit event `reload`, which standard error repeats.
std::string reloadedDetail(std::string_view configPath, const Reloading& r);
std::string reloadFailedDetail(const Error& why);

}  // namespace ha
