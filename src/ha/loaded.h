// What a running daemon says about itself beyond the four endpoints: the
// material and settings it serves with (to local tools only, so that status
// can tell a daemon that needs a reload or a restart), and the sync role it
// reports to its peer (so that a pair of two primaries or two secondaries is
// seen). Pure records, like the types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/json.h"

namespace ha {

inline constexpr std::string_view kLoadedPath = "/v1/loaded";
inline constexpr std::string_view kRolePath = "/v1/role";

// Members in the order of the answer (sorted by name).
struct LoadedAnswer {
  std::string listen;           // host:port of the TLS listener
  std::string nodeFingerprint;  // the node certificate in use
  std::string nodeID;
  std::string nonceFile;
  std::string peerFingerprint;  // the enrolled peer certificate in use
  std::string product;
  std::string runAs;            // "" when the daemon runs in one process
  std::int64_t schemaVersion = 0;
  std::string socketPath;
  std::string syncRole;
};

struct RoleAnswer {
  std::string nodeID;
  std::string product;
  std::int64_t schemaVersion = 0;
  std::string syncRole;
};

json::Value toValue(const LoadedAnswer& a);
Result<LoadedAnswer> decodeLoadedAnswer(std::string_view text);
json::Value toValue(const RoleAnswer& a);
Result<RoleAnswer> decodeRoleAnswer(std::string_view text);

}  // namespace ha
