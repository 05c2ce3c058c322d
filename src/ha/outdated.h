// Whether the running daemon serves with what the files say: the node and
// the peer certificate and the settings it has loaded, compared with the
// configuration file and the certificate files it names. An enrolment, a
// rotation or a config-set takes effect in the daemon only at its next reload
// or restart; until then the pair may work in one direction only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ha/config.h"
#include "ha/loaded.h"

namespace ha {

// What a reload takes over, as status names it.
inline constexpr std::string_view kNodeCertificateItem = "node certificate";
inline constexpr std::string_view kPeerCertificateItem = "peer certificate";
inline constexpr std::string_view kSyncRoleItem = "sync_role";

// The fingerprints of the files the configuration names; empty for a file
// that cannot be read, which then counts as no difference (its own fault is
// reported where it is read).
struct OnDisk {
  std::string nodeFingerprint;
  std::string peerFingerprint;
};

struct Outdated {
  std::vector<std::string> reloadNeeded;   // items above, in that order
  std::vector<std::string> restartNeeded;  // restart-only members, named as in the file
  bool certificates() const;               // a certificate is among reloadNeeded
  bool empty() const { return reloadNeeded.empty() && restartNeeded.empty(); }
};

Outdated compareLoaded(const LoadedAnswer& loaded, const Config& file, const OnDisk& disk);

// The file's settings with the restart-only members that `loaded` reports at
// their running values (the others as in the file: not reported, not known).
Config runningConfig(const LoadedAnswer& loaded, const Config& file);

}  // namespace ha
