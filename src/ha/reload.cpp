#include "ha/reload.h"

#include <functional>

namespace ha {

namespace {

// Bound once: the listeners, the worker's user and the replay store (whose
// file holds the nonces of the running window) stay what the daemon started with.
struct RestartOnly {
  std::string_view name;
  std::function<bool(const Config&, const Config&)> differs;
  std::function<void(Config&, const Config&)> keep;
};

template <class T>
RestartOnly restartOnly(std::string_view name, T Config::*member) {
  return {name, [member](const Config& a, const Config& b) { return a.*member != b.*member; },
          [member](Config& next, const Config& running) { next.*member = running.*member; }};
}

const std::vector<RestartOnly>& restartOnlyMembers() {
  static const std::vector<RestartOnly> members{
      restartOnly("listen_address", &Config::listenAddress), restartOnly("listen_port", &Config::listenPort),
      restartOnly("socket_path", &Config::socketPath),       restartOnly("run_as", &Config::runAs),
      restartOnly("nonce_file", &Config::nonceFile),
  };
  return members;
}

}  // namespace

Result<Reloading> readReload(std::string_view configPath, const Config& running) {
  auto cfg = loadConfig(configPath);
  if (!cfg) return fail(cfg.error());
  auto material = tls::readServerMaterial(cfg->certFile, cfg->keyFile, cfg->peerCertFile);
  if (!material) return fail(material.error());
  auto built = tls::serverContext(*material);
  if (!built) return fail(built.error());
  Reloading r{std::move(*cfg), std::move(*material), std::move(built->fingerprints), {}};
  for (const auto& m : restartOnlyMembers()) {
    if (!m.differs(r.next, running)) continue;
    r.restartNeeded.emplace_back(m.name);
    m.keep(r.next, running);
  }
  return r;
}

std::string reloadedDetail(std::string_view configPath, const Reloading& r) {
  std::string detail = "loaded " + std::string(configPath) + "; node certificate " + r.fingerprints.node +
                       ", peer certificate " + r.fingerprints.peer;
  if (r.restartNeeded.empty()) return detail;
  detail += "; restart needed: ";
  for (std::size_t i = 0; i < r.restartNeeded.size(); ++i) detail += (i ? ", " : "") + r.restartNeeded[i];
  detail += " keep their running values until the daemon is restarted";
  return detail;
}

std::string reloadFailedDetail(const Error& why) {
  return "failed: " + why.text() + "; still serving with the configuration and certificates loaded before";
}

}  // namespace ha
