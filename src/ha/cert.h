// Node identity (key and self-signed certificate), certificate reading and
// fingerprints, peer enrolment and the one name-coverage rule of the system.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/config.h"
#include "ha/error.h"
#include "ha/json.h"
#include "ha/types.h"

struct x509_st;
struct X509_VERIFY_PARAM_st;

namespace ha {

inline constexpr auto kDefaultValidity = std::chrono::seconds(63'072'000);  // 730 days
inline constexpr auto kNotBeforeBackdate = std::chrono::minutes(5);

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

// A parsed certificate and the DER bytes it was parsed from.
struct Certificate {
  std::shared_ptr<x509_st> x509;
  std::string der;
};

// Creates <dir>/node.crt (0644), node.key (0600), identity.json (0644).
// An empty dir means the default identity directory; validity <= 0 means 730 days.
Result<IdentityInfo> initIdentity(std::string_view dir, std::string_view address, std::string_view hostname,
                                  std::chrono::nanoseconds validity);
// Exactly one PEM block of type CERTIFICATE: "no certificate in %s", "more than one certificate in %s".
Result<Certificate> readCertificate(const std::string& path);
Result<std::string> fingerprint(const std::string& path);
std::string fingerprintDER(std::string_view der);

// What cert-show / peer-show print about a certificate file.
struct CertDescription {
  std::optional<std::vector<std::string>> addresses;  // absent when none
  std::optional<std::vector<std::string>> dnsNames;   // absent when none
  std::string fingerprint;
  std::string notAfter;
  std::string notBefore;
  std::string subject;
};
Result<CertDescription> describeCertificate(const std::string& path);

// Enrols the peer certificate for `address`; on success sets peer_cert_file,
// peer_address, peer_fingerprint and enrolled_at in `cfg` (not saved).
Result<IdentityInfo> importPeer(Config& cfg, const std::string& path, std::string_view expected,
                                std::string_view address, TimePoint now);

// The name rule shared by enrolment and the TLS client: an IP literal must
// equal an IP entry (IPv4-mapped IPv6 compared as IPv4); any other host must
// match a DNS entry without letter case, a wildcard only as the whole left-most
// label; the common name is never used. The error explains which names it holds.
Status checkCoverage(const Certificate& cert, std::string_view host);
// Configures standard verification to apply the same rule for `host`.
Status applyHostCheck(X509_VERIFY_PARAM_st* param, std::string_view host);

}  // namespace ha
