#include "ha/cert.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cert_fixture.h"
#include "ha/fs.h"
#include "ha/ossl.h"
#include "ha/types.h"
#include "support/support.h"

// Cases name only the fixture fields they care about.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace std::chrono_literals;
using testsupport::TempDir;

namespace {

ha::Certificate mustRead(const std::string& path) {
  auto c = ha::readCertificate(path);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
  return c.value_or(ha::Certificate{});
}

std::vector<int> extensionNids(X509* x) {
  std::vector<int> out;
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    out.push_back(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(x, i))));
  }
  return out;
}

bool critical(X509* x, int nid) {
  return X509_EXTENSION_get_critical(X509_get_ext(x, X509_get_ext_by_NID(x, nid, -1))) == 1;
}

std::string bytesOf(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

template <class T>
std::vector<T> vec(const std::optional<std::vector<T>>& v) {
  return v.value_or(std::vector<T>{});
}

}  // namespace

TEST(InitIdentity, WritesTheCertificateProfileKeyAndDescription) {
  TempDir tmp;
  const std::string dir = tmp / "ids/ha";
  // Fractions of the creation instant are dropped, never rounded.
  const ha::TimePoint made = *ha::parseTime("2030-06-01T12:00:00.75Z");
  auto info = ha::initIdentity(dir, "10.0.0.1", "node-a", 0ns, made);
  ASSERT_TRUE(info.has_value()) << info.error().text();

  EXPECT_EQ(testsupport::fileMode(dir), 0750u);
  EXPECT_EQ(testsupport::fileMode(dir + "/node.crt"), 0644u);
  EXPECT_EQ(testsupport::fileMode(dir + "/node.key"), 0600u);
  EXPECT_EQ(testsupport::fileMode(dir + "/identity.json"), 0644u);
  EXPECT_EQ(testsupport::readFile(dir + "/node.crt"), info->certificate);
  const std::string identityJson = testsupport::readFile(dir + "/identity.json");
  EXPECT_EQ(identityJson, ha::mustJSON(ha::toValue(*info)));
  EXPECT_EQ(identityJson.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(info->subject, "node-a");
  EXPECT_EQ(info->address, "10.0.0.1");
  EXPECT_EQ(info->hostname, "node-a");

  ha::Certificate cert = mustRead(dir + "/node.crt");
  ASSERT_TRUE(cert.x509);
  X509* x = cert.x509.get();
  EXPECT_EQ(info->fingerprint, ha::fingerprintDER(cert.der));
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  ha::ossl::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr));
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  EXPECT_FALSE(BN_is_negative(serial.get()));

  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 2);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_organizationName);
  EXPECT_EQ(bytesOf(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0))), "talvo");
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 1))), NID_commonName);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);

  EXPECT_EQ(extensionNids(x), (std::vector<int>{NID_key_usage, NID_ext_key_usage, NID_basic_constraints,
                                                 NID_subject_alt_name, NID_subject_key_identifier}));
  EXPECT_TRUE(critical(x, NID_key_usage));
  EXPECT_FALSE(critical(x, NID_ext_key_usage));
  EXPECT_TRUE(critical(x, NID_basic_constraints));
  EXPECT_EQ(X509_get_key_usage(x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN));
  ha::ossl::ExtKeyUsagePtr eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(x, NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 2);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 1)), NID_client_auth);
  ha::ossl::BasicConstraintsPtr bc(
      static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr)));
  EXPECT_NE(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);

  const ASN1_BIT_STRING* pub = X509_get0_pubkey_bitstr(x);
  unsigned char sha1[SHA_DIGEST_LENGTH];
  SHA1(ASN1_STRING_get0_data(pub), static_cast<size_t>(ASN1_STRING_length(pub)), sha1);
  ASSERT_NE(X509_get0_subject_key_id(x), nullptr);
  EXPECT_EQ(bytesOf(X509_get0_subject_key_id(x)), std::string(reinterpret_cast<const char*>(sha1), sizeof sha1));

  auto nb = ha::parseTime(info->notBefore);
  auto na = ha::parseTime(info->notAfter);
  ASSERT_TRUE(nb && na);
  EXPECT_EQ(*na - *nb, ha::kDefaultValidity + ha::kNotBeforeBackdate);
  EXPECT_EQ(info->notBefore, "2030-06-01T11:55:00Z");
  EXPECT_EQ(info->notAfter, "2032-05-31T12:00:00Z");

  const std::string keyPem = testsupport::readFile(dir + "/node.key");
  EXPECT_TRUE(keyPem.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << keyPem;
  ha::ossl::BioPtr bio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  ha::ossl::PKeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(x, key.get()), 1);
}

TEST(InitIdentity, NamesFollowAddressAndHostname) {
  struct Case {
    const char* address;
    const char* hostname;
    std::vector<std::string> ips;
    std::vector<std::string> dns;
    const char* subject;
  };
  const Case cases[] = {
      {"", "", {}, {}, "talvo-node"},
      {"10.0.0.1", "node-a", {"10.0.0.1"}, {"node-a"}, "node-a"},
      {"fd00::1", "", {"fd00::1"}, {}, "talvo-node"},
      {"::ffff:10.0.0.9", "", {"10.0.0.9"}, {}, "talvo-node"},
      {"10.0.0.1:7443", "", {}, {}, "talvo-node"},
      {"[fd00::1]", "", {}, {}, "talvo-node"},
      {"node-a.example", "", {}, {}, "talvo-node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.address) + " / " + c.hostname);
    TempDir tmp;
    auto info = ha::initIdentity(tmp.path(), c.address, c.hostname, -1s, std::chrono::system_clock::now());
    ASSERT_TRUE(info.has_value()) << info.error().text();
    EXPECT_EQ(info->address, c.address);
    auto d = ha::describeCertificate(tmp / "node.crt");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    EXPECT_EQ(vec(d->addresses), c.ips);
    EXPECT_EQ(vec(d->dnsNames), c.dns);
    EXPECT_EQ(d->subject, c.subject);
    EXPECT_EQ(d->notAfter, info->notAfter);
    EXPECT_EQ(d->fingerprint, info->fingerprint);
    ha::Certificate cert = mustRead(tmp / "node.crt");
    const bool hasSan = X509_get_ext_by_NID(cert.x509.get(), NID_subject_alt_name, -1) >= 0;
    EXPECT_EQ(hasSan, !c.ips.empty() || !c.dns.empty());
    if (!c.ips.empty() && c.ips[0].find('.') != std::string::npos) {
      ha::ossl::GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(
          X509_get_ext_d2i(cert.x509.get(), NID_subject_alt_name, nullptr, nullptr)));
      const GENERAL_NAME* last = sk_GENERAL_NAME_value(names.get(), sk_GENERAL_NAME_num(names.get()) - 1);
      EXPECT_EQ(ASN1_STRING_length(last->d.iPAddress), 4) << "IPv4 is written in its 4-byte form";
    }
  }
}

TEST(InitIdentity, ExplicitValidityAndFreshMaterialOnRerun) {
  TempDir tmp;
  auto first = ha::initIdentity(tmp.path(), "", "", 1h, std::chrono::system_clock::now());
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*ha::parseTime(first->notAfter) - *ha::parseTime(first->notBefore), 1h + 5min);
  const std::string firstKey = testsupport::readFile(tmp / "node.key");
  auto second = ha::initIdentity(tmp.path(), "", "", 0ns, std::chrono::system_clock::now());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->fingerprint, first->fingerprint);
  EXPECT_NE(testsupport::readFile(tmp / "node.key"), firstKey);
  testsupport::writeFile(tmp / "first.crt", first->certificate);
  const ha::Certificate a = mustRead(tmp / "first.crt");
  const ha::Certificate b = mustRead(tmp / "node.crt");
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.x509.get()), X509_get0_serialNumber(b.x509.get())), 0);
}

TEST(InitIdentity, DirectoryFailureNamesThePath) {
  TempDir tmp;
  testsupport::writeFile(tmp / "blocker", "x");
  auto r = ha::initIdentity(tmp / "blocker/ha", "", "", 0ns, std::chrono::system_clock::now());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find(tmp / "blocker"), std::string::npos) << r.error().text();
}

TEST(ReadCertificate, OneCertificateBlockExactly) {
  TempDir tmp;
  const auto made = certfixture::make({});
  const std::string& pem = made.certPem;
  std::string crlf;
  for (char c : pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  std::string body = pem.substr(pem.find('\n') + 1);
  body = body.substr(0, body.find("-----END"));
  struct Case {
    const char* name;
    std::string data;
    std::string error;  // empty: accepted; "@" stands for the path
  };
  const Case cases[] = {
      {"plain", pem, ""},
      {"comments before and text after", "# peer of node-a\nissued today\n" + pem + "trailing words\n", ""},
      {"CRLF line ends", crlf, ""},
      {"certificate then key", pem + made.keyPem, "more than one certificate in @"},
      {"two certificates", pem + pem, "more than one certificate in @"},
      {"key first", made.keyPem + pem, "no certificate in @"},
      {"lower-case type", "-----BEGIN certificate-----\n" + body + "-----END certificate-----\n", "no certificate in @"},
      {"empty", "", "no certificate in @"},
      {"no END line", "-----BEGIN CERTIFICATE-----\n" + body, "no certificate in @"},
      {"not DER inside", "-----BEGIN CERTIFICATE-----\nAAECAwQ=\n-----END CERTIFICATE-----\n", "cannot parse certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "peer.crt";
    testsupport::writeFile(path, c.data);
    auto r = ha::readCertificate(path);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(ha::fingerprintDER(r->der), *ha::fingerprint(tmp / "peer.crt"));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    std::string want = c.error;
    if (auto at = want.find('@'); at != std::string::npos) want.replace(at, 1, path);
    EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
    EXPECT_EQ(ha::fingerprint(path).error().text(), r.error().text());
  }

  auto missing = ha::readCertificate(tmp / "absent.crt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + (tmp / "absent.crt") + ": no such file or directory");
}

TEST(DescribeCertificate, ParsesFirstBlockBeforeJudgingItsType) {
  TempDir tmp;
  const auto made = certfixture::make({.commonName = "", .dns = {"b.example"}, .ips = {"fd00:0:0:0:0:0:0:2"}});
  // A key in first place is a parse failure, not "no certificate".
  testsupport::writeFile(tmp / "key-first", made.keyPem + made.certPem);
  auto keyFirst = ha::describeCertificate(tmp / "key-first");
  ASSERT_FALSE(keyFirst.has_value());
  EXPECT_TRUE(keyFirst.error().text().starts_with("cannot parse certificate")) << keyFirst.error().text();

  testsupport::writeFile(tmp / "then-key", made.certPem + made.keyPem);
  EXPECT_EQ(ha::describeCertificate(tmp / "then-key").error().text(), "more than one certificate in " + (tmp / "then-key"));

  testsupport::writeFile(tmp / "blank", "nothing here\n");
  EXPECT_EQ(ha::describeCertificate(tmp / "blank").error().text(), "no certificate in " + (tmp / "blank"));

  testsupport::writeFile(tmp / "ok", made.certPem);
  auto d = ha::describeCertificate(tmp / "ok");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(vec(d->addresses), std::vector<std::string>{"fd00::2"});
  EXPECT_EQ(vec(d->dnsNames), std::vector<std::string>{"b.example"});
  EXPECT_EQ(d->subject, "");
  EXPECT_TRUE(d->notBefore.ends_with("Z"));
  EXPECT_EQ(d->notBefore.size(), 20u);
}

// Enrolment and the TLS client must agree on every name: each case is checked
// through checkCoverage and through a real chain verification configured by
// applyHostCheck, with the certificate as its own trust anchor.
TEST(Coverage, EnrolmentAndVerificationApplyTheSameRule) {
  struct Case {
    certfixture::Profile profile;
    const char* host;
    bool covered;
  };
  const certfixture::Profile ip{.commonName = "10.0.0.3", .ips = {"10.0.0.2", "fd00::2"}};
  const certfixture::Profile dns{.commonName = "other", .dns = {"node-b.example"}};
  const certfixture::Profile wild{.dns = {"*.example.net"}};
  const certfixture::Profile partial{.dns = {"f*.example.net"}};
  const certfixture::Profile cnOnly{.commonName = "node-b"};
  const Case cases[] = {
      {ip, "10.0.0.2", true},         {ip, "::ffff:10.0.0.2", true}, {ip, "fd00::2", true},
      {ip, "fd00:0::2", true},        {ip, "10.0.0.3", false},       {ip, "10.0.0.2.example", false},
      {dns, "node-b.example", true},  {dns, "NODE-B.Example", true}, {dns, "other", false},
      {dns, "b.example", false},      {wild, "a.example.net", true}, {wild, "a.b.example.net", false},
      {wild, "example.net", false},   {partial, "foo.example.net", false},
      {cnOnly, "node-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    TempDir tmp;
    testsupport::writeFile(tmp / "c.crt", certfixture::certPem(c.profile));
    ha::Certificate cert = mustRead(tmp / "c.crt");
    EXPECT_EQ(ha::checkCoverage(cert, c.host).has_value(), c.covered);

    ha::ossl::X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), cert.x509.get());
    ha::ossl::X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    X509_STORE_CTX_init(ctx.get(), store.get(), cert.x509.get(), nullptr);
    ASSERT_TRUE(ha::applyHostCheck(X509_STORE_CTX_get0_param(ctx.get()), c.host).has_value());
    const bool verified = X509_verify_cert(ctx.get()) == 1;
    const int err = X509_STORE_CTX_get_error(ctx.get());
    EXPECT_EQ(verified, c.covered) << X509_verify_cert_error_string(err);
    if (!c.covered) {
      EXPECT_TRUE(err == X509_V_ERR_HOSTNAME_MISMATCH || err == X509_V_ERR_IP_ADDRESS_MISMATCH) << err;
    }
  }
  EXPECT_FALSE(ha::applyHostCheck(nullptr, "").has_value()) << "an empty name must not switch the check off";
}

