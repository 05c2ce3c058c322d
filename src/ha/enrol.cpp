/*
 * Checks a peer's certificate against the address it will be reached at, and records the peer in
 * the configuration once the checks pass. Enrolment stops at the first failure; the warnings apply
 * the same coverage rule to an address and a stored certificate, but report instead of refusing.
 */
#include "ha/enrol.h"

#include "ha/address.h"
#include "ha/cert/certificate.h"
#include "ha/cert/coverage.h"
#include "ha/fs.h"
#include "ha/types.h"

namespace ha {

Result<IdentityInfo> importPeer(Config& cfg, const std::string& path, std::string_view expected,
                                std::string_view address, TimePoint now) {
  auto file = readCertificateFile(path);
  if (!file) return fail(file.error());
  const std::string fingerprint = fingerprintDER(file->cert.der);

  // An empty expected fingerprint skips the comparison. Otherwise it is normalized first, because
  // the comparison below is an exact text match.
  if (!expected.empty()) {
    auto want = normalizeFingerprint(expected);
    if (!want) return fail(want.error());
    if (*want != fingerprint) return fail("peer certificate fingerprint does not match the supplied value");
  }
  if (address.empty()) return fail("peer address is required");

  const PeerTarget target = peerTarget(address);
  // The client would refuse this port before dialling: so does enrolment.
  if (!portNumber(target.port)) {
    return fail("peer address " + std::string(address) + ": invalid port \"" + target.port + "\"");
  }
  const std::string& host = target.serverName;
  if (auto covered = checkCoverage(file->cert, host); !covered) {
    return fail(Error::wrap("peer certificate does not cover " + host + ": ", covered.error()));
  }

  const TimePoint expires = notAfter(file->cert);
  // The instant of expiry itself still passes; one tick later is refused.
  if (now > expires) return fail("peer certificate expired at " + formatTime(expires));

  const std::string stored = joinPath(dirName(cfg.certFile), kPeerCertName);
  // The file is written before any member of cfg changes, so a failed check or write leaves cfg as
  // it was. Saving cfg is left to the caller.
  if (auto st = writeAtomic(stored, file->text, kPublicFileMode); !st) return fail(st.error());

  cfg.peerCertFile = stored;
  cfg.peerAddress = std::string(address);
  cfg.peerFingerprint = fingerprint;
  cfg.enrolledAt = formatTime(now);
  return IdentityInfo{
      .fingerprint = fingerprint,
      .subject = commonName(file->cert),
      .notBefore = formatTime(notBefore(file->cert)),
      .notAfter = formatTime(expires),
      .address = std::string(address),
      .hostname = "",
      .certificate = std::move(file->text),
  };
}

std::vector<std::string> peerAddressWarnings(std::string_view address, const std::string& peerCertFile) {
  std::vector<std::string> warnings;
  if (address.empty()) return warnings;
  // An address that cannot be split into host and port gets this warning too, not just one with an
  // empty port.
  if (auto hp = splitHostPort(address); !hp || hp->port.empty()) {
    warnings.push_back("peer address " + std::string(address) + " names no port: the client will dial port " +
                       std::string(kHttpsPort) + ", while the daemon listens on " + std::to_string(kDefaultListenPort) +
                       " by default");
  }
  if (peerCertFile.empty()) return warnings;
  auto cert = readCertificate(peerCertFile);
  // An unreadable certificate ends the checks quietly, keeping the port warning if there was one.
  if (!cert) return warnings;
  const std::string host = peerTarget(address).serverName;
  if (auto covered = checkCoverage(*cert, host); !covered)
    warnings.push_back("enrolled peer certificate does not cover " + host + ": " + covered.error().text());
  return warnings;
}

}  // namespace ha
