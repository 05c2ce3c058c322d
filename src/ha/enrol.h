// Peer enrolment: the checks a peer certificate must pass for the address at
// which this node will reach it, and the configuration members it sets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ha/cert/identity.h"
#include "ha/clock.h"
#include "ha/config.h"
#include "ha/error.h"

namespace ha {

// Enrols the peer certificate for `address` at `now`; on success stores the
// file as peer.crt beside cert_file and sets peer_cert_file, peer_address,
// peer_fingerprint and enrolled_at in `cfg` (not saved).
Result<IdentityInfo> importPeer(Config& cfg, const std::string& path, std::string_view expected,
                                std::string_view address, TimePoint now);

// What a peer address will do that its operator may not expect, as warnings
// (enrolment accepts both): an address without a port is dialled on HTTPS's
// own port, not the daemon's default; an address that the certificate at
// `peerCertFile` does not cover (enrolment's rule) is refused by the client.
// Coverage is checked only when `peerCertFile` is not empty and readable.
std::vector<std::string> peerAddressWarnings(std::string_view address, const std::string& peerCertFile);

}  // namespace ha
