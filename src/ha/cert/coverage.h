// The name rule shared by enrolment and the TLS client, written once: an IP
// literal must equal an IP entry (IPv4-mapped IPv6 compared as IPv4); any
// other host must match a DNS entry without letter case, a wildcard only as
// the whole left-most label; the common name is never used.
#pragma once

#include <string_view>

#include "ha/cert/certificate.h"
#include "ha/error.h"

struct X509_VERIFY_PARAM_st;

namespace ha {

// The error explains which names the certificate holds.
Status checkCoverage(const Certificate& cert, std::string_view host);
// Configures standard verification to apply the same rule for `host`.
Status applyHostCheck(X509_VERIFY_PARAM_st* param, std::string_view host);

}  // namespace ha
