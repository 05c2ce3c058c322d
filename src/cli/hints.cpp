// The next step for the failures an operator meets first. The error texts
// stay exactly as they are (scripts compare them); the step goes beside them.
#include <algorithm>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "ha/outdated.h"
#include "ha/platform.h"
#include "ha/peer.h"
#include "ha/tls.h"

namespace cli {

namespace {

constexpr std::string_view kRunCertInit =
    "run talvo-ha cert-init to create this node's identity and configuration, or point TALVO_HA_CONFIG at the "
    "configuration file";
constexpr std::string_view kRunPeerImport =
    "enrol the peer: talvo-ha peer-import --file <its node.crt> --address <host:port> --fingerprint <the "
    "fingerprint its cert-show prints>, then restart the service";
constexpr std::string_view kStartService = "start the service: service talvo_ha start";
constexpr std::string_view kCertificateNotAccepted =
    "the peer refused this node's certificate: most likely it has not enrolled the current one (after a "
    "cert-init --force here). On the peer run talvo-ha peer-import --file <this node's node.crt> --address <this node's "
    "host:port> --fingerprint <the fingerprint talvo-ha cert-show prints here>, then restart the service there";

// The alerts a TLS server sends when it refuses the client's certificate, as
// the client transport words them. The daemon's pin check answers a
// certificate it does not know with a plain handshake failure; between two
// nodes of one program nothing else about the handshake can differ.
constexpr std::string_view kCertificateAlerts[] = {
    "remote error: tls: handshake failure",  "remote error: tls: unknown ca",
    "remote error: tls: bad certificate",    "remote error: tls: certificate unknown",
    "remote error: tls: certificate required",
};

bool refusedOurCertificate(std::string_view text) {
  return std::ranges::any_of(kCertificateAlerts, [&](std::string_view alert) { return text.ends_with(alert); });
}

}  // namespace

std::optional<std::string> hintFor(const ha::Error& e) {
  if (const auto* pin = e.fact<ha::tls::PinMismatch>())
    return "the peer presented " + pin->presented + " but " + pin->enrolled +
           " is enrolled: re-enrol the peer (peer-import with its current certificate and fingerprint), then restart "
           "the service";
  if (const auto* at = e.fact<ha::ConfigPosition>())
    return at->path + ", line " + std::to_string(at->line) + ", column " + std::to_string(at->column) +
           ": correct the file there; no command overwrites a broken file";
  if (const auto* peer = e.fact<ha::PeerErrors>())
    return "the peer reported " + joinedWith(peer->entries, "; ") +
           ": mend it on the peer (its talvo-ha state and system log say more)";
  const std::string& text = e.text();
  if (refusedOurCertificate(text)) return std::string(kCertificateNotAccepted);
  if (text.starts_with(ha::kConfigUnreadable) && e.isNotFound()) return std::string(kRunCertInit);
  // The local client's fixed text, "<program> daemon is not reachable: %w".
  if (text.starts_with(std::string(ha::kProgramName) + " daemon is not reachable: ")) return std::string(kStartService);
  if (text == ha::kNotEnrolled) return std::string(kRunPeerImport);
  return std::nullopt;
}

std::optional<std::string> outdatedHint(const ha::Outdated& o) {
  if (!o.restartNeeded.empty())
    return "restart the daemon to take over the configuration file: " + std::string(kRestartService) +
           " (a reload does not change " + joinedWith(o.restartNeeded, ", ") + ")";
  if (!o.reloadNeeded.empty())
    return "reload the daemon to take over the files: " + std::string(kReloadService) +
           " (or send SIGHUP to the daemon)";
  return std::nullopt;
}

std::string lostAnswerHint(const ha::LostAnswer& lost) {
  switch (lost.landing) {
    case ha::Landing::Applied:
      return "the peer holds the configuration that was sent: it was applied, its answer was lost";
    case ha::Landing::NotApplied:
      return "the peer's answer was lost, and it does not hold the configuration that was sent: it was not applied, "
             "or not yet; talvo-ha diff compares the two nodes again";
    case ha::Landing::Unknown:
      break;
  }
  std::string why = lost.stateError ? " (" + lost.stateError->text() + ")" : "";
  return "the peer's answer was lost and its state could not be read again" + why +
         ": whether the configuration was applied is not known; talvo-ha diff tells once the peer answers";
}

void addPeerErrors(ha::json::Object& doc, const ha::Error& e) {
  if (const auto* peer = e.fact<ha::PeerErrors>()) {
    ha::json::Array entries;
    for (const auto& entry : peer->entries) entries.emplace_back(entry);
    doc.insert_or_assign("peer_errors", std::move(entries));
  }
}

}  // namespace cli
