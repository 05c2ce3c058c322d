/*
 * Creates a node's key and self-signed certificate and writes them with a description, and reads
 * names and descriptions back. Both creators share makeIdentity and differ in the check they pass
 * to replaceIdentityFiles, which receives all three files together. Inside selfSign the helpers
 * fill one X509 in turn, and signing comes last because it covers everything they set. Readers do
 * their work in a callback to readSettledIdentity, so that they do not read the files in the
 * middle of a rotation.
 */
#include "ha/cert/identity.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <ctime>

#include "ha/address.h"
#include "ha/cert/certificate.h"
#include "ha/config.h"
#include "ha/fs.h"
#include "ha/ossl.h"
#include "ha/platform.h"
#include "ha/types.h"

namespace ha {

namespace {

constexpr std::string_view kDefaultCommonName = "talvo-node";
constexpr std::string_view kOrganisation = "talvo";
constexpr int kSerialBytes = 16;  // 128 bits

Error cryptoError(const char* what) { return Error(std::string(what) + ": " + ossl::lastError()); }

Status addExtension(X509* x, int nid, void* value, bool critical) {
  // The value is encoded into the certificate, so the caller keeps and frees its structure.
  // X509V3_ADD_DEFAULT fails if the extension is already present, so each kind can be added once
  // per certificate.
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(cryptoError("cannot add certificate extension"));
  }
  return {};
}

Status addKeyUsage(X509* x) {
  ossl::Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
  // Bits count from the most significant end of the first byte, so bits 0 and 5 give 0x80 | 0x04 =
  // 0x84. The signing bit goes with the CA flag set in addBasicConstraints.
  if (!bits || ASN1_BIT_STRING_set_bit(bits.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(bits.get(), 5, 1) != 1) {           // keyCertSign
    return fail(cryptoError("cannot build key usage"));
  }
  return addExtension(x, NID_key_usage, bits.get(), true);
}

Status addExtendedKeyUsage(X509* x) {
  ossl::ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns OpenSSL's built-in objects for these two purposes, so freeing the stack
  // with its elements does not harm them. Listing both lets the node present one certificate as
  // server and as client.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) <= 0 ||
      sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_client_auth)) <= 0) {
    return fail(cryptoError("cannot build extended key usage"));
  }
  return addExtension(x, NID_ext_key_usage, eku.get(), false);
}

Status addBasicConstraints(X509* x) {
  ossl::BasicConstraintsPtr bc(BASIC_CONSTRAINTS_new());
  if (!bc) return fail(cryptoError("cannot build basic constraints"));
  bc->ca = 0xff;  // DER TRUE; no path length
  return addExtension(x, NID_basic_constraints, bc.get(), true);
}

Status pushName(GENERAL_NAMES* names, int type, std::string_view value) {
  // A DNS entry must be an IA5String and an IP entry an octet string of raw address bytes, so the
  // type selects the container.
  ossl::Asn1StringPtr s(type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new());
  ossl::GeneralNamePtr gn(GENERAL_NAME_new());
  if (!s || !gn || ASN1_STRING_set(s.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return fail(cryptoError("cannot build subject alternative name"));
  }
  // Ownership of the string passes to gn here, hence the release; from now on freeing gn frees
  // both.
  GENERAL_NAME_set0_value(gn.get(), type, s.release());
  if (sk_GENERAL_NAME_push(names, gn.get()) <= 0) return fail(cryptoError("cannot build subject alternative name"));
  // The stack owns the entry once the push has succeeded. Releasing earlier would leak it on a
  // failed push, and not releasing would free it twice.
  gn.release();
  return {};
}

Status addAltNames(X509* x, std::string_view address, std::string_view hostname) {
  ossl::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(cryptoError("cannot build subject alternative name"));
  if (!hostname.empty()) {
    if (auto st = pushName(names.get(), GEN_DNS, hostname); !st) return st;
  }
  // Text that ipBytes does not accept, empty text included, adds no IP entry and raises no error.
  if (auto ip = ipBytes(address)) {
    if (auto st = pushName(names.get(), GEN_IPADD, *ip); !st) return st;
  }
  // The extension is left out when there are no names, since an empty name list is not a valid
  // one.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return {};
  return addExtension(x, NID_subject_alt_name, names.get(), false);
}

// Key identifier method 1: SHA-1 over the subjectPublicKey bit string.
Status addSubjectKeyId(X509* x) {
  // The key is read back from the certificate, so X509_set_pubkey must have run before this
  // helper.
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (key == nullptr || EVP_Digest(ASN1_STRING_get0_data(key), static_cast<std::size_t>(ASN1_STRING_length(key)), md,
                                   &mdLen, EVP_sha1(), nullptr) != 1) {
    return fail(cryptoError("cannot compute subject key identifier"));
  }
  ossl::Asn1OctetStringPtr ski(ASN1_OCTET_STRING_new());
  if (!ski || ASN1_OCTET_STRING_set(ski.get(), md, static_cast<int>(mdLen)) != 1) {
    return fail(cryptoError("cannot compute subject key identifier"));
  }
  return addExtension(x, NID_subject_key_identifier, ski.get(), false);
}

Status setSerial(X509* x) {
  unsigned char bytes[kSerialBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(cryptoError("cannot draw serial number"));
  // The bytes are read as an unsigned big-endian number, so the serial is never negative; with the
  // top bit set, DER adds a leading zero byte. A null bn falls through to the check below.
  ossl::BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  ossl::Asn1IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(x, serial.get()) != 1) return fail(cryptoError("cannot set serial number"));
  return {};
}

Status setSubject(X509* x, std::string_view commonName) {
  // Raw UTF8String entries: no length table applies to a host name we were given.
  X509_NAME* name = X509_get_subject_name(x);
  // The -1 appends at the end and the 0 starts a new name component, so the organisation precedes
  // the common name. The entries are edited in place inside the certificate.
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  // The issuer is copied from the subject after both entries are in, which makes the two names
  // equal, as a self-signed certificate needs.
  if (!add(NID_organizationName, kOrganisation) || !add(NID_commonName, commonName) ||
      X509_set_issuer_name(x, name) != 1) {
    return fail(cryptoError("cannot set certificate subject"));
  }
  return {};
}

Status setValidity(X509* x, std::chrono::sys_seconds notBefore, std::chrono::sys_seconds notAfter) {
  const std::time_t nb = static_cast<std::time_t>(notBefore.time_since_epoch().count());
  const std::time_t na = static_cast<std::time_t>(notAfter.time_since_epoch().count());
  // ASN1_TIME_set chooses the encoding by date: UTCTime through 2049 and GeneralizedTime from
  // 2050.
  if (ASN1_TIME_set(X509_getm_notBefore(x), nb) == nullptr || ASN1_TIME_set(X509_getm_notAfter(x), na) == nullptr) {
    return fail(cryptoError("cannot set certificate validity"));
  }
  return {};
}

Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
  // The pointer refers to memory the BIO owns, so the text is copied out before the caller's BIO
  // is freed.
  const long n = BIO_get_mem_data(bio, &data);
  if (n < 0) return fail(cryptoError("cannot encode PEM"));
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> certificatePem(X509* x) {
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return fail(cryptoError("cannot encode certificate"));
  return bioText(bio.get());
}

// SEC 1 "EC PRIVATE KEY" with the named curve and the public key.
Result<std::string> privateKeyPem(EVP_PKEY* key) {
  // "type-specific" selects the traditional EC structure instead of PKCS#8. No cipher is set on
  // the context, so the PEM is unencrypted and access to it rests on the file mode.
  ossl::EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr));
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // A context can be created even when no encoder fits the request, so the count is tested
  // separately.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0 || !bio ||
      OSSL_ENCODER_to_bio(ctx.get(), bio.get()) != 1) {
    return fail(cryptoError("cannot encode private key"));
  }
  return bioText(bio.get());
}

struct NewCertificate {
  std::string pem;
  std::string der;
};

Result<NewCertificate> selfSign(EVP_PKEY* key, std::string_view commonName, std::string_view address,
                                std::string_view hostname, std::chrono::sys_seconds notBefore,
                                std::chrono::sys_seconds notAfter) {
  ossl::X509Ptr x(X509_new());
  if (!x || X509_set_version(x.get(), X509_VERSION_3) != 1) return fail(cryptoError("cannot create certificate"));
  // Each later step runs only while built holds success, so the first error is the one returned
  // and no half-built certificate is signed.
  Status built = setSerial(x.get());
  if (built) built = setSubject(x.get(), commonName);
  if (built) built = setValidity(x.get(), notBefore, notAfter);
  // Has to precede addSubjectKeyId, which hashes the key stored here.
  if (built && X509_set_pubkey(x.get(), key) != 1) built = fail(cryptoError("cannot set certificate key"));
  // Every extension is built from its structure, so nothing is added implicitly.
  if (built) built = addKeyUsage(x.get());
  if (built) built = addExtendedKeyUsage(x.get());
  if (built) built = addBasicConstraints(x.get());
  if (built) built = addAltNames(x.get(), address, hostname);
  if (built) built = addSubjectKeyId(x.get());
  if (!built) return fail(built.error());
  // X509_sign returns the signature length, so success is any positive value, not just 1. Fields
  // changed after this point would no longer match the signature.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return fail(cryptoError("cannot sign certificate"));

  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, which is copied and then freed. DER and PEM come
  // from the same signed object, so a fingerprint of the DER also fits the PEM file.
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return fail(cryptoError("cannot encode certificate"));
  std::string derBytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  auto pem = certificatePem(x.get());
  if (!pem) return fail(pem.error());
  return NewCertificate{std::move(*pem), std::move(derBytes)};
}

bool isIA5(std::string_view s) {
  // The unsigned type matters: as a signed char, byte 0xC3 would be negative and pass the test.
  for (unsigned char c : s) {
    if (c > 0x7f) return false;
  }
  return true;
}

}  // namespace

namespace {

std::string identityDir(std::string_view dir) { return std::string(dir.empty() ? kIdentityDir : dir); }

// A description that parses is final, even where a member is missing or not a string. With just an
// address in it, the host name comes back empty and the certificate is not consulted; that happens
// when the file is unreadable or not JSON.
IdentityNames namesAsRead(const std::string& dir) {
  if (auto text = readFile(joinPath(dir, kIdentityFileName))) {
    if (auto doc = json::parse(*text)) {
      auto member = [&](std::string_view name) {
        const json::Value* v = doc->find(name);
        return v && v->isString() ? std::string(v->asString()) : std::string();
      };
      return IdentityNames{member("address"), member("hostname")};
    }
  }
  auto cert = readCertificate(joinPath(dir, kNodeCertName));
  if (!cert) return {};
  AltNames names = altNames(*cert);
  return IdentityNames{names.ips.empty() ? "" : names.ips.front(), names.dns.empty() ? "" : names.dns.front()};
}

}  // namespace

IdentityNames currentNames(std::string_view dirArg) {
  const std::string dir = identityDir(dirArg);
  IdentityNames names;
  // Names read while the directory cannot be settled are none: the rotation
  // that asks for them fails on the same lock.
  (void)readSettledIdentity(dir, [&] {
    names = namesAsRead(dir);
    return Status{};
  });
  return names;
}

Result<CertDescription> describeNodeCertificate(const std::string& certFile) {
  // Holds the outcome of the description apart from that of the settled read. The callback reports
  // success even when describing fails, so settled tells only whether the read itself worked, and
  // the final dereference relies on the callback having run.
  std::optional<Result<CertDescription>> described;
  auto settled = readSettledIdentity(dirName(certFile), [&] {
    described = describeCertificate(certFile);
    return Status{};
  });
  if (!settled) return fail(settled.error());
  return std::move(*described);
}

json::Value toValue(const IdentityInfo& i) {
  return json::Record{
      {"fingerprint", i.fingerprint}, {"subject", i.subject},   {"not_before", i.notBefore},
      {"not_after", i.notAfter},      {"address", i.address},   {"hostname", i.hostname},
      {"certificate", i.certificate},
  };
}

namespace {

Result<IdentityInfo> makeIdentity(const std::string& dir, std::string_view address, std::string_view hostname,
                                  std::chrono::nanoseconds validity, TimePoint now, const RotationStep& afterStep,
                                  const RotationCheck& check) {
  if (auto st = makeDirs(dir, kDirMode); !st) return fail(st.error());
  // pushName copies bytes unchecked into an IA5String, so a name such as "bücher" is refused here,
  // before a key is generated.
  if (!isIA5(hostname)) return fail("host name \"" + std::string(hostname) + "\" cannot be encoded as an IA5String");

  ossl::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(cryptoError("cannot generate P-256 key"));

  using namespace std::chrono;
  if (validity <= nanoseconds::zero()) validity = kDefaultValidity;
  // Certificate times have whole seconds, so both ends are rounded down. At 12:00:00.7 with one
  // hour of validity, the range is 11:55:00 to 13:00:00. The backdate tolerates peers whose clocks
  // run somewhat behind.
  const auto notBefore = floor<seconds>(now - kNotBeforeBackdate);
  const auto notAfter = floor<seconds>(now + validity);
  const std::string_view commonName = hostname.empty() ? kDefaultCommonName : hostname;

  auto cert = selfSign(key.get(), commonName, address, hostname, notBefore, notAfter);
  if (!cert) return fail(cert.error());
  auto keyPem = privateKeyPem(key.get());
  if (!keyPem) return fail(keyPem.error());

  // Uses the same rounded times and common name that went into the certificate, so the description
  // agrees with it.
  IdentityInfo info{
      .fingerprint = fingerprintDER(cert->der),
      .subject = std::string(commonName),
      .notBefore = formatTime(TimePoint(notBefore)),
      .notAfter = formatTime(TimePoint(notAfter)),
      .address = std::string(address),
      .hostname = std::string(hostname),
      .certificate = std::move(cert->pem),
  };
  // The JSON is built after the PEM has been moved into info, so it contains the certificate. The
  // private key is not a member of info and goes only into its own file.
  const IdentityFile files[] = {
      {kNodeCertName, info.certificate, kPublicFileMode},
      {kNodeKeyName, std::move(*keyPem), kKeyFileMode},
      {kIdentityFileName, mustJSON(toValue(info)), kPublicFileMode},
  };
  // Key generation, signing and encoding are all done by now, so a failure in any of them leaves
  // an existing identity's files untouched.
  if (auto st = replaceIdentityFiles(dir, files, afterStep, check); !st) return fail(st.error());
  return info;
}

}  // namespace

Result<IdentityInfo> initIdentity(std::string_view dir, std::string_view address, std::string_view hostname,
                                  std::chrono::nanoseconds validity, TimePoint now, const RotationStep& afterStep) {
  // The empty check lets the rotation go ahead over an existing identity.
  return makeIdentity(identityDir(dir), address, hostname, validity, now, afterStep, {});
}

Result<IdentityInfo> createIdentity(std::string_view dirArg, std::string_view address, std::string_view hostname,
                                    std::chrono::nanoseconds validity, TimePoint now) {
  const std::string dir = identityDir(dirArg);
  // Passed down uncalled, because an answer obtained here could be outdated by the time the
  // rotation holds its lock. The key file alone decides: a node.crt without node.key does not
  // count as an identity.
  auto noneYet = [&]() -> Status {
    if (!pathExists(joinPath(dir, kNodeKeyName))) return {};
    // The attached fact lets a caller tell this refusal from other failures without comparing
    // message text.
    return fail(Error("an identity exists already in " + dir).attach(IdentityExists{}));
  };
  return makeIdentity(dir, address, hostname, validity, now, {}, noneYet);
}

}  // namespace ha
