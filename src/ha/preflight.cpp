/*
 * Runs the start-up checks of a loaded configuration and gathers their outcomes in one list, going
 * on after a failure. The certificates and the key pair are read once at the beginning, and the
 * checks then judge those results, so that the identity and key pair entries speak of the same
 * reading. Most helpers return a Status that checked() turns into an entry; the installation
 * record and the worker build their own, because they can also pass with a note.
 */
#include "ha/preflight.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ha/cert.h"
#include "ha/fs.h"
#include "ha/json.h"
#include "ha/server.h"
#include "ha/tls.h"
#include "ha/worker.h"

namespace ha {

namespace {

PreflightCheck checked(std::string name, std::string path, Status result) {
  PreflightCheck c{std::move(name), std::move(path), std::nullopt, {}};
  if (!result) c.error = std::move(result.error());
  return c;
}

Status loadable(const Result<Certificate>& cert, std::string_view prefix) {
  if (!cert) return fail(Error::wrap(prefix, cert.error()));
  return {};
}

// serve loads the pair and the peer into one TLS context; building it here
// catches what neither file shows alone.
Status keyPair(const Result<tls::KeyPairPtr>& pair, bool identityLoaded, const Result<Certificate>& peer) {
  if (!identityLoaded) return fail("not checked: the node certificate cannot be loaded");
  if (!pair) return fail(Error::wrap("cannot load node certificate: ", pair.error()));
  // The peer certificate's own check reports this failure. Without a peer there is no context to
  // build, so the pair passes on having been read.
  if (!peer) return {};
  if (auto ctx = tls::serverContext(**pair, *peer); !ctx)
    return fail(Error::wrap("cannot load node certificate: ", ctx.error()));
  return {};
}

// The certificate and the pair as one identity, as serve reads them.
struct NodeIdentity {
  // Both begin as errors, so that a result never assigned cannot pass for a loaded one.
  Result<Certificate> certificate = fail("not read");
  Result<tls::KeyPairPtr> pair = fail("not read");
};

NodeIdentity readNodeIdentity(const Config& cfg) {
  NodeIdentity node;
  // The callback reports success even when a read failed: each failure stays in its own result, so
  // that the two checks can tell them apart. Only an error of readSettledIdentity itself replaces
  // both.
  auto settled = readSettledIdentity(dirName(cfg.certFile), [&] {
    node.certificate = readCertificate(cfg.certFile);
    node.pair = tls::readKeyPair(cfg.certFile, cfg.keyFile);
    return Status{};
  });
  if (!settled) {
    node.certificate = fail(settled.error());
    node.pair = fail(settled.error());
  }
  return node;
}

// An absent record is a supported set-up (the host name is the identity);
// a record that is there but unreadable would silently do the same, and a
// node whose identity changes under it is refused or mistaken by its peer.
PreflightCheck installationRecord(std::string_view path) {
  PreflightCheck c{"installation record", std::string(path), std::nullopt, {}};
  if (!pathExists(c.path)) {
    c.note = "absent: the node identity is the host name";
    return c;
  }
  auto text = readFile(c.path);
  if (!text) {
    c.error = Error::wrap("cannot read installation record: ", text.error());
    return c;
  }
  std::string id;
  const json::Field fields[] = {json::field("installation_id", id)};
  if (auto ok = json::decodeWholeRecord(*text, fields); !ok) {
    c.error = Error::wrap("malformed installation record: ", ok.error());
  } else if (id.empty()) {
    // The record decoded, yet it names no identity, so it fails just as a malformed one does.
    c.error = Error("installation record has no installation_id");
  }
  return c;
}

Status executable(std::string_view what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(what) + " " + path + ": " + systemMessage(errno));
  // The file type is tested as well, because a directory with search permission would also pass
  // X_OK. stat() follows symbolic links, so a link to a regular file is accepted.
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return fail(std::string(what) + " " + path + ": not an executable file");
  return {};
}

Status readable(std::string_view what, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(std::string(what) + " " + path + ": " + systemMessage(errno));
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0)
    return fail(std::string(what) + " " + path + ": not a readable file");
  return {};
}

PreflightCheck worker(const Config& cfg, std::string_view root) {
  PreflightCheck c{"worker", std::string(root), std::nullopt, {}};
  if (cfg.runAs.empty()) {
    c.note = "run_as is empty: serving in one process, without privilege separation";
    return c;
  }
  // Only the success of confinementFor matters here; its value is dropped when the check ends.
  if (auto confinement = confinementFor(cfg.runAs, root); !confinement) c.error = confinement.error();
  return c;
}

}  // namespace

// The pointer refers into `checks`: it is valid only while this Preflight lives and its list is
// left unchanged.
const Error* Preflight::firstError() const {
  for (const auto& c : checks) {
    if (c.error) return &*c.error;
  }
  return nullptr;
}

Preflight preflight(std::string_view configPath, const Config& cfg, const PreflightPaths& paths) {
  const NodeIdentity node = readNodeIdentity(cfg);
  auto peer = readCertificate(cfg.peerCertFile);
  std::vector<PreflightCheck> checks;
  // The caller has loaded the configuration already, so this entry always passes; it puts the
  // file's path in the list.
  checks.push_back(checked("configuration", std::string(configPath), {}));
  checks.push_back(checked("identity", cfg.certFile, loadable(node.certificate, "cannot load node certificate: ")));
  checks.push_back(checked("key pair", cfg.keyFile, keyPair(node.pair, node.certificate.has_value(), peer)));
  checks.push_back(
      checked("peer certificate", cfg.peerCertFile, loadable(peer, "cannot load enrolled peer certificate: ")));
  checks.push_back(installationRecord(paths.installationRecord));
  checks.push_back(checked("interpreter", std::string(paths.interpreter),
                           executable("PHP interpreter", std::string(paths.interpreter))));
  checks.push_back(checked("helper", cfg.phpHelper, readable("configuration helper", cfg.phpHelper)));
  checks.push_back(worker(cfg, paths.workerRoot));
  // The identity is computed whatever the checks found, so nodeID is filled in even beside a
  // failed installation record.
  return Preflight{std::move(checks), nodeIdentity(paths.installationRecord)};
}

}  // namespace ha
