/*
 * Turns PEM text into a parsed certificate paired with its DER bytes, and derives names, validity
 * times and fingerprints from that pair. The path-based readers load a file, decode its first
 * block and hand the bytes to one parser, which the DER-only entry shares. They differ in whether
 * the one-certificate rule runs before or after parsing. Names and times come from the parsed
 * X509, while fingerprints hash the DER. File and parse failures travel in Result, but a missing
 * name or unreadable time yields an empty or default value.
 */
#include "ha/cert/certificate.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "ha/address.h"
#include "ha/cert/pem.h"
#include "ha/fs.h"
#include "ha/ossl.h"
#include "ha/types.h"

namespace ha {

namespace {

constexpr std::string_view kCertificateType = "CERTIFICATE";

Error noCertificate(const std::string& path) { return Error("no certificate in " + path); }

// The one-certificate rule of a certificate file, once its first block is known:
// that block is a certificate and no further block of any kind follows.
Status checkSoleCertificate(const PemBlock& first, std::string_view rest, const std::string& path) {
  // The type is tested before the rest, so a key followed by a certificate is reported as no
  // certificate, not as more than one.
  if (first.type != kCertificateType) return fail(noCertificate(path));
  if (decodePem(rest)) return fail("more than one certificate in " + path);
  return {};
}

Result<Certificate> parseCertificate(std::string der) {
  // Older entries on the thread's OpenSSL queue are dropped first, so they cannot be mixed with
  // the errors of this parse.
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return fail("cannot parse certificate: " + ossl::lastError("malformed certificate"));
  // Ownership is taken before the next check, so its early return still frees the X509.
  std::shared_ptr<X509> x509(raw, X509_free);
  // d2i_X509 moves p past what it consumed. A 900-byte certificate with one extra byte leaves p at
  // offset 900 of 901 and is refused; otherwise the fingerprint would cover bytes outside the
  // certificate.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail("cannot parse certificate: trailing data after the certificate");
  }
  return Certificate{std::move(x509), std::move(der)};
}

TimePoint toTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  // A missing or unconvertible time gives the default TimePoint, with no error to the caller.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint{};
  using namespace std::chrono;
  // tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 is January 2025.
  // Calendar types keep the result in UTC, with no local time zone involved.
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return TimePoint(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

}  // namespace

Result<CertificateFile> readCertificateFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto first = decodePem(*text);
  if (!first) return fail(noCertificate(path));
  // Runs before parsing, so a second block is reported even when the first holds malformed DER.
  if (auto sole = checkSoleCertificate(first->first, first->second, path); !sole) return fail(sole.error());
  auto cert = parseCertificate(std::move(first->first.bytes));
  if (!cert) return fail(cert.error());
  return CertificateFile{std::move(*text), std::move(*cert)};
}

std::string commonName(const Certificate& cert) {
  X509* x = cert.x509.get();
  const X509_NAME* name = X509_get_subject_name(x);
  // The search starts at -1 and resumes after each hit, and each convertible value overwrites the
  // one before: CN=a followed by CN=b gives "b".
  std::string cn;
  // The last common name counts when a subject carries several.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A negative length means the conversion failed, and the value found earlier stays.
    // OPENSSL_free accepts the null pointer left in that case.
    if (n >= 0) cn.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

AltNames altNames(const Certificate& cert) {
  X509* x = cert.x509.get();
  AltNames out;
  // The call returns a newly decoded structure that must be freed, hence the owning pointer. It is
  // null for an absent extension and for one that cannot be decoded; both give empty lists.
  ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      // The explicit length keeps a zero byte inside the name instead of cutting the name there.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      // An IP entry holds raw address bytes, so 0A 00 00 01 has to be formatted to read 10.0.0.1.
      out.ips.push_back(formatIP(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                  static_cast<std::size_t>(ASN1_STRING_length(s)))));
    }
  }
  return out;
}

TimePoint notBefore(const Certificate& cert) { return toTimePoint(X509_get0_notBefore(cert.x509.get())); }

TimePoint notAfter(const Certificate& cert) { return toTimePoint(X509_get0_notAfter(cert.x509.get())); }

// Hashing the DER makes the result independent of how the PEM text is wrapped.
std::string fingerprintDER(std::string_view der) { return "sha256:" + sha256Hex(der); }

Result<Certificate> certificateFromDER(std::string der) { return parseCertificate(std::move(der)); }

Result<Certificate> readCertificate(const std::string& path) {
  auto file = readCertificateFile(path);
  if (!file) return fail(file.error());
  return std::move(file->cert);
}

Result<std::string> fingerprint(const std::string& path) {
  auto cert = readCertificate(path);
  if (!cert) return fail(cert.error());
  return fingerprintDER(cert->der);
}

Result<CertDescription> describeCertificate(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  // Any block type may come first here, so that a key in first place is
  // reported by the parser; the strict one-certificate rule follows.
  auto first = decodePem(*text);
  if (!first) return fail(noCertificate(path));
  auto cert = parseCertificate(std::move(first->first.bytes));  // the rule below reads only the type
  if (!cert) return fail(cert.error());
  if (auto sole = checkSoleCertificate(first->first, first->second, path); !sole) return fail(sole.error());

  AltNames names = altNames(*cert);
  CertDescription d;
  if (!names.ips.empty()) d.addresses = std::move(names.ips);
  if (!names.dns.empty()) d.dnsNames = std::move(names.dns);
  d.fingerprint = fingerprintDER(cert->der);
  d.notAfter = formatTime(notAfter(*cert));
  d.notBefore = formatTime(notBefore(*cert));
  d.subject = commonName(*cert);
  return d;
}

}  // namespace ha
