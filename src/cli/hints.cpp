// The next step for the failures an operator meets first. The error texts
// stay exactly as they are (scripts compare them); the step goes beside them.
#include <string>

#include "cli/cli.h"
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

}  // namespace

std::optional<std::string> hintFor(const ha::Error& e) {
  if (const auto* pin = e.fact<ha::tls::PinMismatch>())
    return "the peer presented " + pin->presented + " but " + pin->enrolled +
           " is enrolled: re-enrol the peer (peer-import with its current certificate and fingerprint), then restart "
           "the service";
  const std::string& text = e.text();
  if (text.starts_with(ha::kConfigUnreadable) && e.isNotFound()) return std::string(kRunCertInit);
  // The local client's fixed text, "<program> daemon is not reachable: %w".
  if (text.starts_with(std::string(ha::kProgramName) + " daemon is not reachable: ")) return std::string(kStartService);
  if (text == ha::kNotEnrolled) return std::string(kRunPeerImport);
  return std::nullopt;
}

}  // namespace cli
