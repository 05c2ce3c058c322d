#include "ha/config.h"

#include <unistd.h>

#include <array>
#include <string>

#include "ha/address.h"
#include "ha/fs.h"
#include "ha/platform.h"

namespace ha {

namespace {

constexpr mode_t kConfigFileMode = 0600;

std::string pathOrDefault(std::string_view path) {
  return std::string(path.empty() ? kDefaultConfigPath : path);
}

// The path members that an emptied value in the file gives back to the
// defaults; the other members are the operator's to leave empty.
void restoreEmptiedDefaults(Config& c, const Config& defaults) {
  if (c.listenPort == 0) c.listenPort = kDefaultListenPort;
  // A history that keeps nothing could take nothing back.
  if (c.historyKeep <= 0) c.historyKeep = kDefaultHistoryKeep;
  std::string Config::*const paths[] = {
      &Config::certFile,  &Config::keyFile,    &Config::peerCertFile, &Config::stateFile,
      &Config::nonceFile, &Config::auditFile, &Config::socketPath,   &Config::phpHelper,
      &Config::syncRole,
  };
  for (auto member : paths) {
    if ((c.*member).empty()) c.*member = defaults.*member;
  }
}

// Members that came after the first release are written only when they
// differ from their default, so that existing files, and the file a default
// node saves, stay byte for byte as they were.
void addUnlessDefault(json::Record& r, std::string_view name, const std::string& value, std::string_view byDefault) {
  if (value != byDefault) r.emplace_back(name, value);
}

Status decodeConfig(std::string_view text, Config& c) {
  const std::array fields = {
      json::field("listen_address", c.listenAddress),
      json::field("listen_port", c.listenPort),
      json::field("cert_file", c.certFile),
      json::field("key_file", c.keyFile),
      json::field("peer_cert_file", c.peerCertFile),
      json::field("peer_address", c.peerAddress),
      json::field("peer_fingerprint", c.peerFingerprint),
      json::field("state_file", c.stateFile),
      json::field("nonce_file", c.nonceFile),
      json::field("audit_file", c.auditFile),
      json::field("socket_path", c.socketPath),
      json::field("php_helper", c.phpHelper),
      json::field("allow_domain_change", c.allowDomainChange),
      json::field("enrolled_at", c.enrolledAt),
      json::field("sync_role", c.syncRole),
      json::field("run_as", c.runAs),
      json::field("history_dir", c.historyDir),
      json::field("history_keep", c.historyKeep),
  };
  return json::decodeWholeRecord(text, fields, "Config");
}

}  // namespace

Config defaultConfig() {
  Config c;
  c.listenPort = kDefaultListenPort;
  c.certFile = joinPath(kIdentityDir, kNodeCertName);
  c.keyFile = joinPath(kIdentityDir, kNodeKeyName);
  c.peerCertFile = joinPath(kIdentityDir, kPeerCertName);
  c.stateFile = std::string(kDefaultStateFile);
  c.nonceFile = std::string(kDefaultNonceFile);
  c.auditFile = std::string(kDefaultAuditFile);
  c.socketPath = std::string(kDefaultSocketPath);
  c.phpHelper = std::string(kDefaultPhpHelper);
  return c;
}

Result<Config> loadConfig(std::string_view path) {
  auto text = readFile(pathOrDefault(path));
  if (!text) return fail(Error::wrap(kConfigUnreadable, std::move(text.error())));

  const Config defaults = defaultConfig();
  Config c = defaults;
  if (auto st = decodeConfig(*text, c); !st) return fail(Error::wrap("malformed HA configuration: ", std::move(st.error())));
  restoreEmptiedDefaults(c, defaults);
  return c;
}

json::Value toValue(const Config& c) {
  json::Record r;
  r.reserve(14);
  r.emplace_back("listen_address", c.listenAddress);
  r.emplace_back("listen_port", c.listenPort);
  r.emplace_back("cert_file", c.certFile);
  r.emplace_back("key_file", c.keyFile);
  r.emplace_back("peer_cert_file", c.peerCertFile);
  r.emplace_back("peer_address", c.peerAddress);
  r.emplace_back("peer_fingerprint", c.peerFingerprint);
  r.emplace_back("state_file", c.stateFile);
  r.emplace_back("nonce_file", c.nonceFile);
  r.emplace_back("audit_file", c.auditFile);
  r.emplace_back("socket_path", c.socketPath);
  r.emplace_back("php_helper", c.phpHelper);
  r.emplace_back("allow_domain_change", c.allowDomainChange);
  if (!c.enrolledAt.empty()) r.emplace_back("enrolled_at", c.enrolledAt);
  addUnlessDefault(r, "sync_role", c.syncRole, kDefaultSyncRole);
  addUnlessDefault(r, "run_as", c.runAs, kDefaultRunAs);
  addUnlessDefault(r, "history_dir", c.historyDir, "");
  if (c.historyKeep != kDefaultHistoryKeep) r.emplace_back("history_keep", c.historyKeep);
  return json::Value(std::move(r));
}

Status Config::save(std::string_view path) const {
  auto text = json::encode(toValue(*this), {.indent = 2});
  if (!text) return fail(text.error());
  text->push_back('\n');
  return writeAtomic(pathOrDefault(path), *text, kConfigFileMode);
}

std::string Config::listenAddr() const {
  return joinHostPort(listenAddress.empty() ? kDefaultListenHost : std::string_view(listenAddress), std::to_string(listenPort));
}

std::string nodeIdentity(std::string_view installationRecord) {
  if (auto text = readFile(std::string(installationRecord))) {
    std::string id;
    const json::Field fields[] = {json::field("installation_id", id)};
    if (json::decodeWholeRecord(*text, fields) && !id.empty()) return id;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "unknown";
}

}  // namespace ha
