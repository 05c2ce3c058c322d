#include "ha/ossl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace {

// The one formatter of OpenSSL's error queue, used by the certificate code and
// the TLS contexts alike: library and reason, the fallback when the queue is
// empty, and the queue left empty either way.
TEST(OsslLastError, LibraryAndReasonOrTheFallback) {
  ERR_clear_error();
  EXPECT_EQ(ha::ossl::lastError(), "unknown TLS library error");
  EXPECT_EQ(ha::ossl::lastError("tls: cannot create context"), "tls: cannot create context");

  // A real failure of the library: PEM text without a PEM block.
  ha::ossl::BioPtr bio(BIO_new_mem_buf("not pem", -1));
  EXPECT_EQ(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ha::ossl::lastError("unused"), "PEM routines: no start line");
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(ha::ossl::lastError("empty again"), "empty again");
}

}  // namespace
