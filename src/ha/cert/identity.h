// The node's own identity: a P-256 key and a self-signed certificate for it,
// and the description written beside them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>

#include "ha/cert/certificate.h"
#include "ha/cert/rotation.h"
#include "ha/clock.h"
#include "ha/error.h"
#include "ha/json.h"

namespace ha {

inline constexpr auto kDefaultValidity = std::chrono::seconds(63'072'000);  // 730 days
inline constexpr auto kNotBeforeBackdate = std::chrono::minutes(5);
inline constexpr mode_t kKeyFileMode = 0600;

// Description of a certificate holder, members in wire order.
struct IdentityInfo {
  std::string fingerprint;
  std::string subject;
  std::string notBefore;
  std::string notAfter;
  std::string address;
  std::string hostname;
  std::string certificate;
};
json::Value toValue(const IdentityInfo& i);

// Creates <dir>/node.crt (0644), node.key (0600), identity.json (0644),
// valid from `now` less the backdate, replacing an existing identity as one
// (replaceIdentityFiles; `afterStep` is its test seam). An empty dir means the
// default identity directory; validity <= 0 means 730 days.
Result<IdentityInfo> initIdentity(std::string_view dir, std::string_view address, std::string_view hostname,
                                  std::chrono::nanoseconds validity, TimePoint now,
                                  const RotationStep& afterStep = {});

// Attached (Error::fact) to the error of createIdentity when the directory
// holds an identity already.
struct IdentityExists {};

// The same for a node without an identity: refused with IdentityExists,
// nothing changed, when <dir>/node.key is there, as checked under the lock
// of the rotation that would create it. Of several at once exactly one
// creates the identity, and no other returns one that is not the node's.
Result<IdentityInfo> createIdentity(std::string_view dir, std::string_view address, std::string_view hostname,
                                    std::chrono::nanoseconds validity, TimePoint now);

// The address and host name of the identity in `dir`, for a rotation that is
// given none: from identity.json, else from the certificate's first IP and DNS
// entries; empty when there is neither.
struct IdentityNames {
  std::string address;
  std::string hostname;
};
IdentityNames currentNames(std::string_view dir);

// What cert-show prints about the node's certificate `certFile`, read from
// its directory as readSettledIdentity reads.
Result<CertDescription> describeNodeCertificate(const std::string& certFile);

}  // namespace ha
