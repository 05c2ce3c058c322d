/*
 * Applies one host rule in two ways: at once to a certificate in hand, or as settings that a later
 * chain verification enforces. Both paths try the host as an IP literal first and otherwise use
 * DNS matching with the same flags, so they have to be changed together. A mismatch in the direct
 * check is explained from the certificate's alternative names.
 */
#include "ha/cert/coverage.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "ha/address.h"
#include "ha/ossl.h"

namespace ha {

namespace {

// Without the first flag OpenSSL falls back to the common name when no DNS entry exists; the
// second refuses patterns such as w*.example.com.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

std::string coverageExplanation(const AltNames& names) {
  if (names.ips.empty() && names.dns.empty()) return "certificate names no IP address and no DNS name";
  std::string out = "certificate is valid only for ";
  bool first = true;
  auto add = [&](std::string_view kind, const std::string& name) {
    if (!first) out += ", ";
    first = false;
    out += kind;
    out += name;
  };
  for (const auto& ip : names.ips) add("IP ", ip);
  for (const auto& dns : names.dns) add("DNS ", dns);
  return out;
}

}  // namespace

Status checkCoverage(const Certificate& cert, std::string_view host) {
  X509* x = cert.x509.get();
  int match;
  if (auto ip = ipBytes(host)) {
    match = X509_check_ip(x, reinterpret_cast<const unsigned char*>(ip->data()), ip->size(), 0);
  } else if (host.empty()) {
    match = 0;
  } else {
    match = X509_check_host(x, host.data(), host.size(), kHostFlags, nullptr);
  }
  // The checks can return negative values on error as well as 0. Just 1 counts as a match, and
  // leftover queue entries are cleared so they do not surface in a later error.
  ERR_clear_error();
  if (match == 1) return {};
  return fail(coverageExplanation(altNames(cert)));
}

Status applyHostCheck(X509_VERIFY_PARAM_st* param, std::string_view host) {
  // An empty name would switch the check off rather than fail it.
  if (host.empty()) return fail("no host name to verify the peer certificate against");
  bool ok;
  if (auto ip = ipBytes(host)) {
    ok = X509_VERIFY_PARAM_set1_ip(param, reinterpret_cast<const unsigned char*>(ip->data()), ip->size()) == 1;
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, kHostFlags);
    ok = X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
  }
  if (!ok) return fail("cannot verify the peer certificate for " + std::string(host) + ": " + ossl::lastError());
  return {};
}

}  // namespace ha
