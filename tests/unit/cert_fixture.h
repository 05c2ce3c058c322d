// Test certificates made on the fly, with exactly the names and validity a
// case needs (tests only; the product never builds certificates this way).
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace certfixture {

struct Profile {
  std::string commonName = "peer";
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  std::chrono::seconds notBefore = std::chrono::hours(-1);  // relative to now
  std::chrono::seconds notAfter = std::chrono::hours(24);
};

struct Made {
  std::string certPem;
  std::string keyPem;
};

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

inline std::string bioString(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline Made make(const Profile& wanted) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(key != nullptr, "keygen");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 42);
  X509_NAME* name = X509_get_subject_name(x);
  if (!wanted.commonName.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(wanted.commonName.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(x, name);
  std::time_t now = std::time(nullptr);
  X509_time_adj_ex(X509_getm_notBefore(x), 0, static_cast<long>(wanted.notBefore.count()), &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, static_cast<long>(wanted.notAfter.count()), &now);
  X509_set_pubkey(x, key);
  if (!wanted.dns.empty() || !wanted.ips.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& d : wanted.dns) {
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      ASN1_STRING_set(s, d.data(), static_cast<int>(d.size()));
      GENERAL_NAME* gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_DNS, s);
      sk_GENERAL_NAME_push(names, gn);
    }
    for (const auto& ip : wanted.ips) {
      unsigned char buf[16];
      int len = 4;
      if (inet_pton(AF_INET, ip.c_str(), buf) != 1) {
        check(inet_pton(AF_INET6, ip.c_str(), buf) == 1, "ip literal");
        len = 16;
      }
      ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
      ASN1_OCTET_STRING_set(s, buf, len);
      GENERAL_NAME* gn = GENERAL_NAME_new();
      GENERAL_NAME_set0_value(gn, GEN_IPADD, s);
      sk_GENERAL_NAME_push(names, gn);
    }
    X509_add1_ext_i2d(x, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
    GENERAL_NAMES_free(names);
  }
  check(X509_sign(x, key, EVP_sha256()) > 0, "sign");

  Made out;
  BIO* cert = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cert, x);
  out.certPem = bioString(cert);
  BIO_free(cert);
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioString(k);
  BIO_free(k);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

inline std::string certPem(const Profile& wanted) { return make(wanted).certPem; }

}  // namespace certfixture
