/*
 * Loads the node's JSON configuration over a set of defaults, reports names it does not know with
 * a likely correction, and writes the configuration back. loadConfigFile decodes into a copy of
 * defaultConfig, then repairs emptied values, then compares the names in the text with those from
 * configFields. Saving takes a separate route through toValue, so the two lists of names must be
 * kept in step by hand. nodeIdentity stands apart: it reads another file and falls back to the
 * host name.
 */
#include "ha/config.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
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
  // Port 0 counts as unset, so a file cannot use it to ask the system for any free port.
  if (c.listenPort == 0) c.listenPort = kDefaultListenPort;
  // A history that keeps nothing could take nothing back.
  if (c.historyKeep <= 0) c.historyKeep = kDefaultHistoryKeep;
  // Members left out of this list, such as runAs, historyDir and peerAddress, keep an empty value
  // from the file. An empty listenAddress also stays and is replaced only when listenAddr builds
  // the address.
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

// The fields refer to the members of `c`, so `c` must outlive the array. A new member needs a line
// here and one in toValue: without the first it is reported as unknown, without the second a save
// loses it.
auto configFields(Config& c) {
  return std::array{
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
}

// Line and column (in characters, not bytes) of `offset` in `text`.
ConfigPosition positionOf(std::string_view path, std::string_view text, std::size_t offset) {
  ConfigPosition at{std::string(path), 1, 1};
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++at.line;
      at.column = 1;
    } else if ((byte & 0xC0) != 0x80) {  // not a UTF-8 continuation byte
      ++at.column;
    }
  }
  return at;
}

Status decodeConfig(std::string_view path, std::string_view text, Config& c) {
  // The reader is a local of this function, not of the decoder, so that its offset can still be
  // asked for after a failure and turned into a position.
  json::Reader r(text);
  const auto fields = configFields(c);
  if (auto st = json::decodeWholeRecord(r, fields, "Config"); !st) {
    Error e = std::move(st.error());
    e.attach(positionOf(path, text, r.offset()));
    return fail(std::move(e));
  }
  return {};
}

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // One row of the distance table is enough: row[j] holds the edits from the part of `a` read so
  // far to the first j characters of `b`. It starts with j insertions from nothing.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      // row[j] is still the value from the row above, row[j - 1] is already this row's, and
      // diagonal saved the upper left one before it was overwritten. For "ab" and "b" row[1] goes
      // 1, 1, 1: the final 1 is diagonal 1 plus 0 for the matching b.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A name longer than any member is no typo of one; and it bounds the work.
constexpr std::size_t kMaxSuggestedLength = 64;

// The known member within a third of its length in edits (at least two), the nearest first.
std::string closestMember(std::string_view name, std::span<const json::Field> fields) {
  if (name.size() > kMaxSuggestedLength) return {};
  std::string best;
  std::size_t bestDistance = kMaxSuggestedLength;
  for (const auto& f : fields) {
    const std::size_t d = editDistance(name, f.name);
    // "listen_port" has 11 characters and allows 3 edits, "run_as" has 6 and allows 2. The strict
    // comparison keeps the earlier field on a tie.
    if (d <= std::max<std::size_t>(2, f.name.size() / 3) && d < bestDistance) {
      best = std::string(f.name);
      bestDistance = d;
    }
  }
  return best;
}

}  // namespace

// Members not assigned here keep what Config itself initialises them to; restoreEmptiedDefaults
// relies on that for syncRole.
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

// Drops the list of unknown names; a caller that wants to warn about them needs loadConfigFile.
Result<Config> loadConfig(std::string_view path) {
  auto file = loadConfigFile(path);
  if (!file) return fail(std::move(file.error()));
  return std::move(file->config);
}

Result<ConfigFile> loadConfigFile(std::string_view path) {
  const std::string resolved = pathOrDefault(path);
  auto text = readFile(resolved);
  if (!text) return fail(Error::wrap(kConfigUnreadable, std::move(text.error())));

  const Config defaults = defaultConfig();
  ConfigFile file{defaults, {}};
  if (auto st = decodeConfig(resolved, *text, file.config); !st)
    return fail(Error::wrap("malformed HA configuration: ", std::move(st.error())));
  // Must follow the decoding: the copy began with the defaults, and only the file's own values can
  // have emptied them.
  restoreEmptiedDefaults(file.config, defaults);

  // The name check needs fields bound to some Config; a scratch one keeps the loaded values out of
  // its reach.
  Config scratch;
  const auto fields = configFields(scratch);
  for (auto& name : json::unknownMembers(*text, fields)) {
    // Looked up in a statement of its own because the next line moves `name` away, and within one
    // braced list the move would come first.
    std::string closest = closestMember(name, fields);
    file.unknown.push_back({std::move(name), std::move(closest)});
  }
  return file;
}

std::string describe(const UnknownMember& m) {
  std::string out = m.name + ": unknown member";
  if (!m.closest.empty()) out += "; did you mean " + m.closest + "?";
  return out;
}

// The order here is the order in the saved file. An empty enrolled_at is left out, as are the
// later members while they hold their defaults.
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

// The text is complete before the file is touched, so a failed encoding leaves the old file alone.
// Only members of Config are written: names that loading reported as unknown disappear on a save.
Status Config::save(std::string_view path) const {
  auto text = json::encode(toValue(*this), {.indent = 2});
  if (!text) return fail(text.error());
  text->push_back('\n');
  return writeAtomic(pathOrDefault(path), *text, kConfigFileMode);
}

std::string Config::listenAddr() const {
  return joinHostPort(listenAddress.empty() ? kDefaultListenHost : std::string_view(listenAddress), std::to_string(listenPort));
}

// Falls through in steps: a record that is unreadable, malformed or has an empty id leads to the
// host name, and a missing host name to "unknown", so the result is never empty.
std::string nodeIdentity(std::string_view installationRecord) {
  if (auto text = readFile(std::string(installationRecord))) {
    std::string id;
    const json::Field fields[] = {json::field("installation_id", id)};
    if (json::decodeWholeRecord(*text, fields) && !id.empty()) return id;
  }
  // The buffer is zeroed and its last byte withheld from gethostname, which need not terminate a
  // name it cuts short.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
  return "unknown";
}

}  // namespace ha
