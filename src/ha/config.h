// The node's settings file: record, defaults, loading, saving, listen address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ha/error.h"
#include "ha/json.h"
#include "ha/platform.h"

namespace ha {

inline constexpr std::int64_t kDefaultListenPort = 7443;
inline constexpr std::string_view kDefaultListenHost = "127.0.0.1";
// File names inside an identity directory.
inline constexpr std::string_view kNodeCertName = "node.crt";
inline constexpr std::string_view kNodeKeyName = "node.key";
inline constexpr std::string_view kPeerCertName = "peer.crt";
inline constexpr std::string_view kIdentityFileName = "identity.json";
// Which node may push: "any", "primary" or "secondary" (refuses to push).
inline constexpr std::string_view kDefaultSyncRole = "any";
// The user the daemon's network-facing worker runs as; empty keeps one process.
inline constexpr std::string_view kDefaultRunAs = "talvo";
// How many applied configurations each node keeps to look at and take back.
inline constexpr std::int64_t kDefaultHistoryKeep = 50;

// Members in the order of the saved file.
struct Config {
  std::string listenAddress;
  std::int64_t listenPort = kDefaultListenPort;
  std::string certFile;
  std::string keyFile;
  std::string peerCertFile;
  std::string peerAddress;
  std::string peerFingerprint;
  std::string stateFile;
  std::string nonceFile;
  std::string auditFile;
  std::string socketPath;
  std::string phpHelper;
  bool allowDomainChange = false;
  std::string enrolledAt;  // left out of the file when empty
  std::string syncRole = std::string(kDefaultSyncRole);  // left out of the file when the default
  std::string runAs = std::string(kDefaultRunAs);        // likewise
  std::string historyDir;                                // likewise; empty: "history" beside nonce_file
  std::int64_t historyKeep = kDefaultHistoryKeep;        // likewise

  // Atomic replace of the file (mode 0600); an empty path means the default path.
  Status save(std::string_view path) const;
  // "host:port", "[host]:port" when the host holds a colon; empty host is 127.0.0.1.
  std::string listenAddr() const;
};

Config defaultConfig();
// installation_id of the installation record, else the host name, else "unknown".
std::string nodeIdentity(std::string_view installationRecord = kInstallationRecord);
inline constexpr std::string_view kConfigUnreadable = "cannot read HA configuration: ";
// Attached to a "malformed HA configuration" error (Error::fact): where in
// the file the decoding stopped, line and column counted from 1, the column
// in characters.
struct ConfigPosition {
  std::string path;
  std::size_t line = 1;
  std::size_t column = 1;
};
// "cannot read HA configuration: %w" / "malformed HA configuration: %w".
Result<Config> loadConfig(std::string_view path);

// A member of the file that no setting reads: its setting keeps the default.
struct UnknownMember {
  std::string name;
  std::string closest;  // the known member it is most likely a typo of; empty when none is close
};
// "socket_pth: unknown member; did you mean socket_path?", or "x: unknown member".
std::string describe(const UnknownMember& m);
// The configuration and what in its file no setting reads.
struct ConfigFile {
  Config config;
  std::vector<UnknownMember> unknown;
};
// loadConfig, with the file's unknown members.
Result<ConfigFile> loadConfigFile(std::string_view path);
// The file's JSON form (indented, trailing line feed), as Save writes it.
json::Value toValue(const Config& c);

}  // namespace ha
