// Node identities for pin tests, made with the product's own InitIdentity, and
// the one certificate InitIdentity cannot make: a copy re-signed by the same
// key, same subject, new serial.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "ha/cert.h"
#include "support/support.h"

namespace tlsfixture {

struct Node {
  std::string dir, cert, key;
};

inline Node makeNode(const std::string& dir, const std::string& name) {
  auto info = ha::initIdentity(dir, "127.0.0.1", name, std::chrono::nanoseconds(0), std::chrono::system_clock::now());
  if (!info) throw std::runtime_error("InitIdentity: " + info.error().text());
  return Node{dir, dir + "/node.crt", dir + "/node.key"};
}

// Same key and subject as `node`, new serial and signature: chains to the
// original (a CA certificate) yet is a different certificate.
inline std::string reissue(const Node& node, const std::string& out) {
  FILE* f = std::fopen(node.cert.c_str(), "r");
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(node.key.c_str(), "r");
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert || !key) throw std::runtime_error("reissue: cannot read node identity");
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7777);
  X509_sign(cert, key, EVP_sha256());
  f = std::fopen(out.c_str(), "w");
  PEM_write_X509(f, cert);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// A certificate for a fresh key, issued by `node`'s key under `node`'s name:
// it passes standard verification against `node` (a CA certificate), so only
// the byte comparison can refuse it.
inline Node issueChild(const Node& node, const std::string& dir) {
  FILE* f = std::fopen(node.cert.c_str(), "r");
  X509* issuer = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  f = std::fopen(node.key.c_str(), "r");
  EVP_PKEY* issuerKey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!issuer || !issuerKey || !key) throw std::runtime_error("issueChild: cannot read node identity");
  X509* x = X509_new();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 4242);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("child"), -1, -1, 0);
  X509_set_issuer_name(x, X509_get_subject_name(issuer));
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_sign(x, issuerKey, EVP_sha256());
  testsupport::writeFile(dir + ".crt", "");
  Node child{dir, dir + ".crt", dir + ".key"};
  f = std::fopen(child.cert.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(child.key.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  X509_free(issuer);
  EVP_PKEY_free(key);
  EVP_PKEY_free(issuerKey);
  return child;
}

// The enrolled certificate followed by another one, as a client chain file.
inline std::string withExtra(const Node& node, const Node& extra, const std::string& out) {
  testsupport::writeFile(out, testsupport::readFile(node.cert) + testsupport::readFile(extra.cert));
  return out;
}

}  // namespace tlsfixture
