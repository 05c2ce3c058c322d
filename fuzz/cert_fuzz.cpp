// Certificate files as an operator or a peer may hand them over: the PEM
// reader and the X.509 parse must refuse junk cleanly, and an accepted
// certificate must be usable by the fingerprint and the name rule.
#include <fcntl.h>
#include <unistd.h>

#include "fuzz_check.h"
#include "ha/cert.h"
#include "ha/fs.h"

namespace {

void writeAll(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  FUZZ_CHECK(fd >= 0, "cannot create %s", path.c_str());
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    FUZZ_CHECK(n > 0, "cannot write %s", path.c_str());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = fuzz::scratchDir() + "/peer.crt";
  writeAll(path, fuzz::bytes(data, size));

  auto cert = ha::readCertificate(path);
  if (!cert) {
    FUZZ_CHECK(!cert.error().text().empty(), "empty error");
    auto fp = ha::fingerprint(path);
    FUZZ_CHECK(!fp.has_value(), "Fingerprint accepts what ReadCertificate refuses");
    return 0;
  }
  FUZZ_CHECK(cert->x509 != nullptr && !cert->der.empty(), "accepted without a certificate");
  auto fp = ha::fingerprint(path);
  FUZZ_CHECK(fp.has_value() && *fp == ha::fingerprintDER(cert->der), "Fingerprint differs from fingerprintDER");
  FUZZ_CHECK(fp->size() == 71, "fingerprint form: %s", fp->c_str());

  auto desc = ha::describeCertificate(path);
  FUZZ_CHECK(desc.has_value(), "describeCertificate refuses a readable certificate: %s", desc.error().text().c_str());
  FUZZ_CHECK(desc->fingerprint == *fp, "description fingerprint differs");

  // The name rule walks the certificate's alternative names; any outcome is
  // fine as long as a refusal explains itself.
  for (std::string_view host : {"127.0.0.1", "::ffff:127.0.0.1", "node-b.example", "x.node-b.example", "[::1]:7443"}) {
    auto covered = ha::checkCoverage(*cert, host);
    if (!covered) FUZZ_CHECK(!covered.error().text().empty(), "coverage refusal without a reason");
  }
  return 0;
}
