#include <chrono>
#include <cstdio>

#include "cli/cli.h"
#include "ha/enrol.h"
#include "ha/peer.h"

namespace cli {

namespace {

using ha::json::Object;

constexpr std::string_view kImportUsage =
    "usage: talvo-ha peer-import --file peer.crt --address host:port [--fingerprint sha256:...]\n";
constexpr std::string_view kInvalidRole = "invalid sync role (expected any, primary or secondary)";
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
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past the range is refused anyway; stop growing before overflow.
    if (value <= kMaxPort) value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < kMinPort || value > kMaxPort) return std::nullopt;
  return value;
}

}  // namespace

int commandPeerImport(Args args, const Context& ctx) {
  const std::string file = optionValue(args, "file").first;
  const std::string address = optionValue(args, "address").first;
  const std::string fingerprint = optionValue(args, "fingerprint").first;  // empty: nothing to compare with
  if (file.empty() || address.empty()) {
    std::fwrite(kImportUsage.data(), 1, kImportUsage.size(), stderr);
    return kUsage;
  }

  auto cfg = loadOrDefault(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), kFailed);

  auto peer = ha::importPeer(*cfg, file, fingerprint, address, ctx.clock());
  if (!peer) return printFailure(peer.error().text(), kRefused);
  if (auto saved = cfg->save(ctx.configPath); !saved) return printFailure(saved.error().text(), kFailed);

  printJSON(Object{{"config", publicConfig(*cfg)}, {"ok", true}, {"peer", ha::toValue(*peer)}});
  return kOK;
}

int commandPeerShow(Args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  auto peer = certInfo(cfg->peerCertFile);
  if (!peer) {
    Object doc{{"config", publicConfig(*cfg)}, {"error", peer.error().text()}, {"ok", false}};
    if (!ha::peerEnrolled(*cfg)) addHint(doc, peer.error().text(), hintFor(ha::Error(std::string(ha::kNotEnrolled))));
    printJSON(doc);
    return kFailed;
  }
  printJSON(Object{{"config", publicConfig(*cfg)}, {"ok", true}, {"peer", std::move(*peer)}});
  return kOK;
}

int commandConfigSet(Args args, const Context& ctx) {
  auto cfg = loadOrDefault(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), kFailed);

  if (auto [v, found] = optionValue(args, "listen-address"); found) cfg->listenAddress = v;
  if (auto [v, found] = optionValue(args, "listen-port"); found) {
    auto port = parsePort(v);
    if (!port) return printFailure("invalid listen port", kUsage);
    cfg->listenPort = *port;
  }
  if (auto [v, found] = optionValue(args, "peer-address"); found) cfg->peerAddress = v;
  std::vector<std::string> warnings;
  if (auto allow = booleanOption(args, "allow-domain-change"); allow.found) {
    cfg->allowDomainChange = allow.value;
    if (allow.warning) warnings.push_back(std::move(*allow.warning));
  }
  if (auto [v, found] = optionValue(args, "sync-role"); found) {
    if (!ha::parseSyncRole(v)) return printFailure(kInvalidRole, kUsage);
    cfg->syncRole = v;
  }

  if (auto saved = cfg->save(ctx.configPath); !saved) return printFailure(saved.error().text(), kFailed);
  Object doc{{"config", publicConfig(*cfg)}, {"ok", true}};
  addWarnings(doc, warnings);
  printJSON(doc);
  return kOK;
}

}  // namespace cli
