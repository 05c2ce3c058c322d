#include <chrono>

#include "cli/cli.h"
#include "ha/cert.h"
#include "ha/fs.h"

namespace cli {
namespace {

using ha::json::Object;
using ha::json::Value;

constexpr std::string_view kIdentityExists = "identity already exists; rerun with --force to rotate it";

Value textList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  ha::json::Array out;
  out.reserve(list->size());
  for (const auto& s : *list) out.emplace_back(s);
  return out;
}

int failure(std::string_view text, int status) {
  printJSON(Object{{"error", text}, {"ok", false}});
  return status;
}

}  // namespace

// The configuration a command that may create the file starts from: the
// stored one, or the defaults when there is no file yet. A file that exists
// but cannot be read or decoded is an error, so it is never overwritten.
ha::Result<ha::Config> loadOrDefault(const std::string& configPath) {
  auto cfg = ha::LoadConfig(configPath);
  if (!cfg && cfg.error().isNotFound()) return ha::DefaultConfig();
  return cfg;
}

ha::Result<Object> certInfo(const std::string& path) {
  auto d = ha::describeCertificate(path);
  if (!d) return std::unexpected(d.error());
  return Object{
      {"addresses", textList(d->addresses)}, {"dns_names", textList(d->dnsNames)},
      {"fingerprint", d->fingerprint},       {"not_after", d->notAfter},
      {"not_before", d->notBefore},          {"subject", d->subject},
  };
}

Object identityInfo(const ha::Config& cfg) {
  auto info = certInfo(cfg.certFile);
  if (!info) return Object{{"error", info.error().text()}};
  return std::move(*info);
}

int commandCertInit(Args args, const std::string& configPath) {
  const auto [address, hasAddress] = optionValue(args, "address");
  const auto [hostname, hasHostname] = optionValue(args, "hostname");
  auto [dir, hasDir] = optionValue(args, "dir");
  const bool force = hasFlag(args, "force");
  if (dir.empty()) dir = ha::dirName(ha::DefaultConfig().certFile);

  auto cfg = loadOrDefault(configPath);
  if (!cfg) return failure(cfg.error().text(), kFailed);

  // With --force the old files are not deleted up front: the atomic writes
  // replace them, so a failed rotation leaves the old identity usable.
  if (!force && ha::pathExists(ha::joinPath(dir, "node.key"))) return failure(kIdentityExists, kRefused);

  auto identity = ha::InitIdentity(dir, address, hostname, std::chrono::nanoseconds::zero());
  if (!identity) return failure(identity.error().text(), kFailed);

  cfg->certFile = ha::joinPath(dir, "node.crt");
  cfg->keyFile = ha::joinPath(dir, "node.key");
  if (!address.empty()) cfg->listenAddress = address;
  if (auto saved = cfg->Save(configPath); !saved) return failure(saved.error().text(), kFailed);

  printJSON(Object{{"config", publicConfig(*cfg)}, {"identity", ha::toValue(*identity)}, {"ok", true}});
  return kOK;
}

int commandCertShow(Args, const std::string& configPath) {
  auto cfg = ha::LoadConfig(configPath);
  if (!cfg) return failure(cfg.error().text(), kFailed);
  auto info = certInfo(cfg->certFile);
  if (!info) return failure(info.error().text(), kFailed);
  printJSON(Object{{"identity", std::move(*info)}, {"ok", true}});
  return kOK;
}

}  // namespace cli
