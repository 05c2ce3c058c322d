/*
 * Runs ha::importPeer against generated certificates and checks both of its outcomes: a success
 * copies the offered file to peer.crt in the directory of cfg.certFile and fills the peer fields
 * of the Config passed in, while a refusal returns an error with a definite text. The fixture
 * supplies a Config whose paths lie under a temporary directory and a helper that writes the
 * offered certificate there. The clock is an argument of importPeer, so expiry is tested by
 * passing a later time instead of waiting. The last test makes its certificate with
 * ha::initIdentity, so its validity bounds are known to the second.
 */
#include "ha/enrol.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <string>

#include "cert_fixture.h"
#include "ha/cert/certificate.h"
#include "ha/cert/identity.h"
#include "ha/types.h"
#include "support/support.h"

// Cases name only the fixture fields they care about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

class ImportPeerTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Relies on tmp being declared first: members are initialised in declaration order and the
  // lambda reads tmp through this. The two certificate paths lie in different directories, so a
  // stored path of ha/peer.crt must come from certFile's directory and not from the old
  // peerCertFile.
  ha::Config cfg = [this] {
    ha::Config c = ha::defaultConfig();
    c.certFile = tmp / "ha/node.crt";
    c.peerCertFile = tmp / "elsewhere/peer.crt";
    c.allowDomainChange = true;
    c.listenAddress = "10.0.0.1";
    return c;
  }();
  // Taken once per test, so the time passed in and the one expected in enrolledAt are the same
  // instant.
  const ha::TimePoint now = std::chrono::system_clock::now();

  // Writes to one fixed name, so a second call replaces the certificate of the first. The prefix
  // lands ahead of the PEM block, where PEM readers skip text.
  std::string offer(const certfixture::Profile& profile, const std::string& prefix = "") {
    testsupport::writeFile(tmp / "offered.crt", prefix + certfixture::certPem(profile));
    return tmp / "offered.crt";
  }
};

TEST_F(ImportPeerTest, EnrolsAndStoresTheFileAsGiven) {
  // The extra line would be lost if the certificate were parsed and encoded again, so the byte
  // comparison below shows that the file itself was copied.
  const std::string path = offer({.commonName = "node-b", .ips = {"10.0.0.2"}}, "# carried over from node-b\n");
  const std::string fp = *ha::fingerprint(path);
  std::string typed = fp;
  // The fingerprint is offered in upper case with blanks and a newline around it, yet must match
  // and be stored in the form ha::fingerprint returns. The cast to unsigned char is needed because
  // toupper is undefined for negative char values.
  for (auto& ch : typed) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto info = ha::importPeer(cfg, path, "  " + typed + "\n", "10.0.0.2:7443", now);
  ASSERT_TRUE(info.has_value()) << info.error().text();

  const std::string stored = tmp / "ha/peer.crt";
  EXPECT_EQ(testsupport::readFile(stored), testsupport::readFile(path));
  EXPECT_EQ(testsupport::fileMode(stored), 0644u);
  EXPECT_EQ(cfg.peerCertFile, stored);
  EXPECT_EQ(cfg.peerAddress, "10.0.0.2:7443");
  EXPECT_EQ(cfg.peerFingerprint, fp);
  EXPECT_EQ(cfg.enrolledAt, ha::formatTime(now));
  EXPECT_TRUE(cfg.allowDomainChange);
  EXPECT_EQ(cfg.listenAddress, "10.0.0.1");

  EXPECT_EQ(info->fingerprint, fp);
  EXPECT_EQ(info->subject, "node-b");
  EXPECT_EQ(info->address, "10.0.0.2:7443");
  EXPECT_EQ(info->hostname, "");
  EXPECT_EQ(info->certificate, testsupport::readFile(path));
}

TEST_F(ImportPeerTest, RefusalsInOrderLeaveEverythingAsItWas) {
  const certfixture::Profile ip{.ips = {"10.0.0.2", "fd00::2"}};
  const std::string zeros(64, '0');
  std::string pairs;
  // Gives 32 pairs and 31 colons, 95 characters, so it is the length that gets refused. The "not
  // hex" row has 63 + 1 = 64 characters and therefore reaches the digit check.
  for (int i = 0; i < 32; ++i) pairs += i == 0 ? "ab" : ":ab";
  struct Case {
    const char* name;
    certfixture::Profile profile;
    std::string expected;
    std::string address;
    std::string error;
    ha::TimePoint at;
  };
  const auto later = now + 48h;
  // An empty expected fingerprint skips the comparison, which is how the later rows reach the
  // address and expiry checks. The row with zeros and no address breaks two rules at once and
  // shows that the fingerprint is judged first.
  const Case cases[] = {
      {"colon pairs", ip, pairs, "10.0.0.2", "fingerprint must be 64 hex characters", now},
      {"not hex", ip, std::string(63, 'a') + "g", "10.0.0.2", "fingerprint is not hexadecimal", now},
      {"fingerprint before address", ip, zeros, "", "peer certificate fingerprint does not match the supplied value", now},
      {"no address", ip, "", "", "peer address is required", now},
      {"port the client would refuse", ip, "", "10.0.0.2:70000", "peer address 10.0.0.2:70000: invalid port \"70000\"", now},
      {"other ip with port", ip, "", "10.0.0.3:7443", "peer certificate does not cover 10.0.0.3: ", now},
      {"whole ip literal", ip, "", "fd00::3", "peer certificate does not cover fd00::3: ", now},
      {"name only in the common name", {.commonName = "node-b"}, "", "node-b:7443",
       "peer certificate does not cover node-b: certificate names no IP address and no DNS name", now},
      {"expired", ip, "", "[fd00::2]:7443", "peer certificate expired at ", later},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ha::Config before = cfg;
    const std::string path = offer(c.profile);
    auto r = ha::importPeer(cfg, path, c.expected, c.address, c.at);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because some rows leave off the variable end of the text. Two of
    // those are checked in full after the loop.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    EXPECT_EQ(cfg.peerCertFile, before.peerCertFile);
    EXPECT_EQ(cfg.peerAddress, before.peerAddress);
    EXPECT_EQ(cfg.enrolledAt, before.enrolledAt);
    EXPECT_FALSE(testsupport::exists(tmp / "ha/peer.crt"));
  }

  // The expiry names the not-after instant, taken from the certificate.
  const std::string path = offer({.ips = {"10.0.0.2"}, .notAfter = -1h});
  auto expired = ha::importPeer(cfg, path, "", "10.0.0.2", now);
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().text(), "peer certificate expired at " + ha::describeCertificate(path)->notAfter);
  const std::string explain = ha::importPeer(cfg, offer(ip), "", "10.0.0.3", now).error().text();
  EXPECT_EQ(explain, "peer certificate does not cover 10.0.0.3: certificate is valid only for IP 10.0.0.2, IP fd00::2");
}

TEST_F(ImportPeerTest, NotYetValidAndNamedByDnsAreAccepted) {
  // Validity starts 24 hours from now and enrolment still succeeds, so only its end is enforced.
  // The DNS name matches without regard to case, while the address is stored as typed.
  const std::string path = offer({.dns = {"node-b.example"}, .notBefore = 24h, .notAfter = 48h});
  auto r = ha::importPeer(cfg, path, "", "Node-B.example:7443", now);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(cfg.peerAddress, "Node-B.example:7443");
}

// Validity edges at exact instants: a node identity made at a fixed time with
// one hour of validity, enrolled before it is valid, as it expires, and after.
TEST(ImportPeer, ValidityEdgesAtAFixedClock) {
  TempDir tmp;
  const ha::TimePoint made = *ha::parseTime("2030-06-01T12:00:00Z");
  // The start is set five minutes before the given time, 11:55 for 12:00, but the hour of validity
  // counts from the given time itself and ends at 13:00.
  auto peer = ha::initIdentity(tmp / "b", "10.0.0.2", "", 1h, made);
  ASSERT_TRUE(peer) << peer.error().text();
  EXPECT_EQ(peer->notBefore, "2030-06-01T11:55:00Z");
  EXPECT_EQ(peer->notAfter, "2030-06-01T13:00:00Z");
  // The notAfter instant still counts as valid: 13:00:00 is accepted and 13:00:01 is refused.
  struct Case {
    const char* name;
    ha::TimePoint at;
    std::string error;  // empty: enrolled
  } cases[] = {
      {"not yet valid", made - 24h, ""},
      {"expires exactly now", made + 1h, ""},
      {"expired a second ago", made + 1h + 1s, "peer certificate expired at 2030-06-01T13:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the fields set by one enrolment cannot satisfy the checks of the
    // next. Nothing has been created under a, so enrolment must work without a certificate at
    // certFile.
    ha::Config cfg = ha::defaultConfig();
    cfg.certFile = tmp / "a/node.crt";
    auto r = ha::importPeer(cfg, tmp / "b/node.crt", "", "10.0.0.2:7443", c.at);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(cfg.enrolledAt, ha::formatTime(c.at));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
