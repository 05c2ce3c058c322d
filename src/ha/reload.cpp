/*
 * Builds a complete candidate from the files, stopping at the first failure and leaving the
 * running configuration untouched; the caller swaps the candidate in and reports it with the text
 * built here.
 */
#include "ha/reload.h"

#include "ha/restartonly.h"

namespace ha {

Result<Reloading> readReload(std::string_view configPath, const Config& running) {
  auto cfg = loadConfig(configPath);
  if (!cfg) return fail(cfg.error());
  auto material = tls::readServerMaterial(cfg->certFile, cfg->keyFile, cfg->peerCertFile);
  if (!material) return fail(material.error());
  // Built as a check and for its fingerprints; the context itself is dropped, since only the
  // material is returned.
  auto built = tls::serverContext(*material);
  if (!built) return fail(built.error());
  Reloading r{std::move(*cfg), std::move(*material), std::move(built->fingerprints), {}};
  // Compared before the next call overwrites these members in r.next, after which no difference
  // would be left to name.
  r.restartNeeded = restartOnlyDifferences(r.next, running);
  keepRestartOnly(r.next, running);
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
