/*
 * Carries out three subcommands on the configuration file: enrolling a peer from a certificate
 * file, showing the enrolled certificate, and changing settings. The two that write share one
 * order: load, edit the copy in memory, save, audit, print. Each step returns on failure, so a
 * refused value is not saved and an unsaved change is not audited. Warnings gathered on the way do
 * not stop a command; they join the JSON document printed at the end.
 */
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "cli/cli.h"
#include "ha/enrol.h"
#include "ha/peer.h"

namespace cli {

namespace {

using ha::json::Object;

constexpr std::string_view kImportUsage =
    "usage: talvo-ha peer-import --file peer.crt --address host:port [--fingerprint sha256:...]\n";
constexpr std::string_view kInvalidRole = "invalid sync role (expected any, primary or secondary)";
// Port 0 is refused here, so config-set cannot store it.
constexpr std::int64_t kMinPort = 1;
constexpr std::int64_t kMaxPort = 65535;

// Decimal with an optional sign, digits only; nullopt when it does not parse
// or lies outside the port range.
std::optional<std::int64_t> parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a lone sign as well as empty text, which would otherwise reach the range check as 0.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  // Every character is checked even once value has stopped growing, so "99999x" fails as text.
  // With "9999999" value stops at 99999, which the range check then refuses.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past the range is refused anyway; stop growing before overflow.
    if (value <= kMaxPort) value = value * 10 + (c - '0');
  }
  // The sign is applied before the range check, so "-80" becomes -80 and is refused while "+80"
  // gives 80.
  if (negative) value = -value;
  if (value < kMinPort || value > kMaxPort) return std::nullopt;
  return value;
}

// The settings config-set changed, as "name=value" in the file's member
// names. None of them is a secret; a setting that is one must be named here
// without its value.
std::string changedSettings(const ha::Config& before, const ha::Config& after) {
  std::string out;
  // Appends one setting with its new value, separated by a space, as in "listen_port=8443
  // sync_role=primary". The result stays empty when nothing differs, and commandConfigSet relies
  // on that to skip the audit.
  auto note = [&](std::string_view name, bool changed, const std::string& value) {
    if (!changed) return;
    if (!out.empty()) out += ' ';
    out += std::string(name) + "=" + value;
  };
  // A setting added to commandConfigSet needs a line here too, or changing it alone leaves no
  // audit entry.
  note("listen_address", before.listenAddress != after.listenAddress, after.listenAddress);
  note("listen_port", before.listenPort != after.listenPort, std::to_string(after.listenPort));
  note("peer_address", before.peerAddress != after.peerAddress, after.peerAddress);
  note("allow_domain_change", before.allowDomainChange != after.allowDomainChange,
       after.allowDomainChange ? "true" : "false");
  note("sync_role", before.syncRole != after.syncRole, after.syncRole);
  return out;
}

}  // namespace

int commandPeerImport(Args args, const Context& ctx) {
  // The found flag is dropped: a missing option and an empty one are treated alike.
  const std::string file = optionValue(args, "file").first;
  const std::string address = optionValue(args, "address").first;
  const std::string fingerprint = optionValue(args, "fingerprint").first;  // empty: nothing to compare with
  if (file.empty() || address.empty()) {
    std::fwrite(kImportUsage.data(), 1, kImportUsage.size(), stderr);
    return kUsage;
  }

  std::vector<std::string> warnings;
  auto cfg = loadOrDefault(ctx.configPath, warnings);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);

  // Copied before importPeer is handed the configuration, so that the audit entry can name the
  // fingerprint held until now.
  const std::string previous = cfg->peerFingerprint;
  auto peer = ha::importPeer(*cfg, file, fingerprint, address, ctx.clock());
  // A refused import returns before the save and has its own exit code, kRefused, apart from the
  // kFailed of load and save errors.
  if (!peer) return printFailure(peer.error().text(), kRefused);
  if (auto saved = cfg->save(ctx.configPath); !saved) return printFailure(saved.error().text(), kFailed);
  auditChange(*cfg, "enrol", "peer=" + address + " fingerprint=" + peer->fingerprint + " previous=" + previous, ctx);

  Object doc{{"config", publicConfig(*cfg)}, {"ok", true}, {"peer", ha::toValue(*peer)}};
  // The certificate was just checked against the address: only the port can surprise.
  std::ranges::move(ha::peerAddressWarnings(address, {}), std::back_inserter(warnings));
  addWarnings(doc, warnings);
  printJSON(doc);
  return kOK;
}

int commandPeerShow(Args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  // The certificate is read from its file on each call, so a configuration that loads can still
  // fail here.
  auto peer = certInfo(cfg->peerCertFile);
  if (!peer) {
    // Unlike a load failure, this one still prints the configuration, with ok set to false. The
    // enrolment hint is added only when no peer is enrolled; otherwise the error stands alone.
    Object doc{{"config", publicConfig(*cfg)}, {"error", peer.error().text()}, {"ok", false}};
    if (!ha::peerEnrolled(*cfg)) addHint(doc, peer.error().text(), hintFor(ha::Error(std::string(ha::kNotEnrolled))));
    printJSON(doc);
    return kFailed;
  }
  printJSON(Object{{"config", publicConfig(*cfg)}, {"ok", true}, {"peer", std::move(*peer)}});
  return kOK;
}

int commandConfigSet(Args args, const Context& ctx) {
  std::vector<std::string> warnings;
  auto cfg = loadOrDefault(ctx.configPath, warnings);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  // A full copy taken before any option is applied; changedSettings compares against it.
  const ha::Config before = *cfg;

  // Presence decides, not content: an absent option leaves the setting as loaded. The usage errors
  // below return before the save, so a bad later option also discards the earlier edits.
  if (auto [v, found] = optionValue(args, "listen-address"); found) cfg->listenAddress = v;
  if (auto [v, found] = optionValue(args, "listen-port"); found) {
    auto port = parsePort(v);
    if (!port) return printFailure("invalid listen port", kUsage);
    cfg->listenPort = *port;
  }
  if (auto [v, found] = optionValue(args, "peer-address"); found) {
    cfg->peerAddress = v;
    std::ranges::move(ha::peerAddressWarnings(v, cfg->peerCertFile), std::back_inserter(warnings));
  }
  if (auto allow = booleanOption(args, "allow-domain-change"); allow.found) {
    cfg->allowDomainChange = allow.value;
    if (allow.warning) warnings.push_back(std::move(*allow.warning));
  }
  if (auto [v, found] = optionValue(args, "sync-role"); found) {
    // The parse only validates; the text as given is what gets stored.
    if (!ha::parseSyncRole(v)) return printFailure(kInvalidRole, kUsage);
    cfg->syncRole = v;
  }

  if (auto saved = cfg->save(ctx.configPath); !saved) return printFailure(saved.error().text(), kFailed);
  // Setting a value to what it already was still saves the file but writes no audit entry.
  if (auto changed = changedSettings(before, *cfg); !changed.empty()) auditChange(*cfg, "config_set", changed, ctx);
  Object doc{{"config", publicConfig(*cfg)}, {"ok", true}};
  addWarnings(doc, warnings);
  printJSON(doc);
  return kOK;
}

}  // namespace cli
