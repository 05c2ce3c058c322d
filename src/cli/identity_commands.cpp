#include <chrono>

#include "cli/cli.h"
#include "ha/address.h"
#include "ha/cert/certificate.h"
#include "ha/cert/identity.h"
#include "ha/fs.h"

namespace cli {
namespace {

using ha::json::Object;
using ha::json::Value;

constexpr std::string_view kIdentityExists = "identity already exists; rerun with --force to rotate it";
constexpr std::string_view kNamesNothing =
    "certificate names no IP address and no DNS name, so the peer's peer-import will refuse it; rerun cert-init "
    "--force with --address (this node's IP address) or --hostname";
constexpr std::string_view kRotationNamesNothing =
    "refusing to rotate to a certificate that names no IP address and no DNS name: the peer could not enrol it; "
    "rerun with --address (this node's IP address) or --hostname";

// What the peer's enrolment checks the address against: an IP entry or a DNS name.
bool namesNothing(const ha::IdentityNames& names) { return !ha::isIPLiteral(names.address) && names.hostname.empty(); }

Value textList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  ha::json::Array out;
  out.reserve(list->size());
  for (const auto& s : *list) out.emplace_back(s);
  return out;
}

ha::Result<Object> described(ha::Result<ha::CertDescription> d) {
  if (!d) return std::unexpected(d.error());
  return Object{
      {"addresses", textList(d->addresses)}, {"dns_names", textList(d->dnsNames)},
      {"fingerprint", d->fingerprint},       {"not_after", d->notAfter},
      {"not_before", d->notBefore},          {"subject", d->subject},
  };
}

// The node's own certificate is read as one identity with its key.
ha::Result<Object> nodeCertInfo(const std::string& certFile) { return described(ha::describeNodeCertificate(certFile)); }

}  // namespace

ha::Result<Object> certInfo(const std::string& path) { return described(ha::describeCertificate(path)); }

Object identityInfo(const ha::Config& cfg) {
  auto info = nodeCertInfo(cfg.certFile);
  if (!info) return Object{{"error", info.error().text()}};
  return std::move(*info);
}

int commandCertInit(Args args, const Context& ctx) {
  // An option given with an empty value counts as not given.
  const std::string address = optionValue(args, "address").first;
  const std::string hostname = optionValue(args, "hostname").first;
  std::string dir = optionValue(args, "dir").first;
  const bool force = hasFlag(args, "force");

  std::vector<std::string> warnings;
  auto cfg = loadOrDefault(ctx.configPath, warnings);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  // Without --dir the identity is the one the configuration names (the
  // defaults' directory on a first run): rotating another one would leave the
  // node's own in place and repoint the configuration at a stranger.
  if (dir.empty()) dir = ha::dirName(cfg->certFile);

  // With --force the old files are not deleted up front: the rotation
  // replaces all three at once or none, so a failed one leaves the old identity usable.
  const bool rotation = ha::pathExists(ha::joinPath(dir, ha::kNodeKeyName));
  if (rotation && !force) return printFailure(kIdentityExists, kRefused);

  // A rotation keeps the names the peer enrolled this node under, unless new
  // ones are given: a certificate without them could not be enrolled again.
  ha::IdentityNames names{address, hostname};
  std::string previous;
  if (rotation) {
    const ha::IdentityNames old = ha::currentNames(dir);
    if (names.address.empty()) names.address = old.address;
    if (names.hostname.empty()) names.hostname = old.hostname;
    if (namesNothing(names)) return printFailure(kRotationNamesNothing, kUsage);
    if (auto d = ha::describeNodeCertificate(ha::joinPath(dir, ha::kNodeCertName))) previous = d->fingerprint;
  }
  // The check above spares a key generation; the one that counts runs under
  // the rotation's lock, so that of several first runs at once only one creates.
  auto identity = force ? ha::initIdentity(dir, names.address, names.hostname, std::chrono::nanoseconds::zero(),
                                           ctx.clock())
                        : ha::createIdentity(dir, names.address, names.hostname, std::chrono::nanoseconds::zero(),
                                             ctx.clock());
  if (!identity && identity.error().fact<ha::IdentityExists>()) return printFailure(kIdentityExists, kRefused);
  if (!identity) return printFailure(identity.error().text(), kFailed);

  cfg->certFile = ha::joinPath(dir, ha::kNodeCertName);
  cfg->keyFile = ha::joinPath(dir, ha::kNodeKeyName);
  if (!address.empty()) cfg->listenAddress = address;
  if (auto saved = cfg->save(ctx.configPath); !saved) return printFailure(saved.error().text(), kFailed);
  if (rotation)
    auditChange(*cfg, "rotate", "dir=" + dir + " fingerprint=" + identity->fingerprint + " previous=" + previous, ctx);

  Object out{{"config", publicConfig(*cfg)}, {"identity", ha::toValue(*identity)}, {"ok", true}};
  if (namesNothing(names)) warnings.emplace_back(kNamesNothing);
  addWarnings(out, warnings);
  printJSON(out);
  return kOK;
}

int commandCertShow(Args, const Context& ctx) {
  auto cfg = ha::loadConfig(ctx.configPath);
  if (!cfg) return printFailure(cfg.error().text(), hintFor(cfg.error()), kFailed);
  auto info = nodeCertInfo(cfg->certFile);
  if (!info) return printFailure(info.error().text(), kFailed);
  printJSON(Object{{"identity", std::move(*info)}, {"ok", true}});
  return kOK;
}

}  // namespace cli
