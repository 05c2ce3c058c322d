// A certificate file: the one-certificate rule, parsing, fingerprints, and
// what the certificate names, for the rules built on it and for what
// cert-show and peer-show print.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ha/clock.h"
#include "ha/error.h"

struct x509_st;

namespace ha {

// Certificates and the identity description are public; the key is not.
inline constexpr mode_t kPublicFileMode = 0644;

// A parsed certificate and the DER bytes it was parsed from.
struct Certificate {
  std::shared_ptr<x509_st> x509;
  std::string der;
};

// Exactly one PEM block of type CERTIFICATE: "no certificate in %s", "more than one certificate in %s".
Result<Certificate> readCertificate(const std::string& path);
// A certificate from its DER bytes alone: "cannot parse certificate: %s".
Result<Certificate> certificateFromDER(std::string der);
// The same, with the file's text as it was read (enrolment stores it as given).
struct CertificateFile {
  std::string text;
  Certificate cert;
};
Result<CertificateFile> readCertificateFile(const std::string& path);
Result<std::string> fingerprint(const std::string& path);
std::string fingerprintDER(std::string_view der);

// The subject alternative names: IP entries in text form, DNS entries as written.
struct AltNames {
  std::vector<std::string> ips;
  std::vector<std::string> dns;
};
AltNames altNames(const Certificate& cert);
// The last common name of the subject; empty when there is none.
std::string commonName(const Certificate& cert);
TimePoint notBefore(const Certificate& cert);
TimePoint notAfter(const Certificate& cert);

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

}  // namespace ha
