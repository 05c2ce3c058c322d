/*
 * Creates this node's self-signed certificate and key, reads and describes certificate files, and
 * enrols a peer by its certificate. Files pass through a PEM reader that yields one block's DER
 * bytes, and those bytes go to OpenSSL for parsing and are kept beside the parsed form, so a
 * fingerprint covers exactly what the file held. Creation runs the other way: selfSign builds and
 * signs an X509, then encodes it as DER for the fingerprint and as PEM for the file. Enrolment
 * checks fingerprint, address, name coverage and expiry before it stores the peer's file and
 * updates the configuration. The coverage check at enrolment and the host check set up for a
 * connection share one set of match flags, so both judge a host name by the same rules.
 */
#include "ha/cert.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <ctime>

#include "ha/address.h"
#include "ha/fs.h"
#include "ha/ossl.h"
#include "ha/platform.h"

namespace ha::ossl {

// Takes the oldest entry of this thread's OpenSSL error queue, since the first failure is usually
// the cause and later entries its consequences. `fallback` is used when the queue is empty or
// gives no text.
std::string lastError(const char* fallback) {
  const unsigned long code = ERR_get_error();
  std::string text;
  if (code != 0) {
    const char* lib = ERR_lib_error_string(code);
    const char* reason = ERR_reason_error_string(code);
    if (lib != nullptr && reason != nullptr) {
      text = std::string(lib) + ": " + reason;
    } else {
      char buf[256];
      ERR_error_string_n(code, buf, sizeof buf);
      text = buf;
    }
  }
  // Empties the rest of the queue, so that the next failure is not reported with a leftover reason
  // from this one.
  ERR_clear_error();
  return text.empty() ? std::string(fallback) : text;
}

}  // namespace ha::ossl

namespace ha {
namespace {

constexpr std::string_view kCertificateType = "CERTIFICATE";
constexpr std::string_view kDefaultCommonName = "talvo-node";
constexpr std::string_view kOrganisation = "talvo";
constexpr int kSerialBytes = 16;  // 128 bits
// Certificates and the identity description are public; the key is not.
constexpr mode_t kPublicFileMode = 0644;
constexpr mode_t kKeyFileMode = 0600;
// Only subject alternative names count for a host name: without the first flag, a certificate with
// no DNS name would be matched by its common name. With the second, "*.example.org" still matches
// "web1.example.org" but "web*.example.org" does not.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

// ---- PEM reading -----------------------------------------------------------
// A lenient reader: text around blocks is skipped, and a malformed block is
// passed over in search of the next BEGIN line rather than failing the file.

struct PemBlock {
  // The words between "BEGIN " and the closing dashes, such as "CERTIFICATE", without trailing
  // blanks.
  std::string type;
  std::string bytes;
};

// Both markers start with a newline so that they match only at the start of a line. Where the
// marker may stand at the very start of the text, decodePem drops that newline with substr(1).
constexpr std::string_view kPemStart = "\n-----BEGIN ";
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// One line without its terminator (LF or CRLF) and trailing blanks, and the rest.
std::pair<std::string_view, std::string_view> getLine(std::string_view data) {
  std::size_t i = data.find('\n');
  std::size_t next;
  if (i == std::string_view::npos) {
    i = next = data.size();
  } else {
    next = i + 1;
    // For "abc \r\nxyz" the LF is at 5, so the rest starts at 6; i steps back to 4 to leave out
    // the CR, and trimming the blank gives "abc".
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {trimRightBlanks(data.substr(0, i)), data.substr(next)};
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard alphabet with padding; line breaks are ignored, blanks must already be gone.
std::optional<std::string> base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') chars.push_back(c);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t q = 0; q < chars.size(); q += 4) {
    const bool last = q + 4 == chars.size();
    int v[4];
    int n = 4;
    for (int k = 0; k < 4; ++k) {
      char c = chars[q + k];
      if (c == '=') {
        // Padding may stand only in the last group and only in its third or fourth place, because
        // two characters are the least that make a byte. A '=' in third place must be followed by
        // another.
        if (!last || k < 2) return std::nullopt;
        if (k == 2 && chars[q + 3] != '=') return std::nullopt;
        n = k;
        break;
      }
      v[k] = base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // n characters give n - 1 bytes. "TWE=" has the values 19, 22 and 4 with n = 3: 19 * 4 + 1 =
    // 77 ('M'), then 6 * 16 + 1 = 97 ('a'), and the third byte is left out.
    out.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
    if (n > 2) out.push_back(static_cast<char>(((v[1] & 0xf) << 4) | (v[2] >> 2)));
    if (n > 3) out.push_back(static_cast<char>(((v[2] & 0x3) << 6) | v[3]));
  }
  return out;
}

// Lets indented or blank-padded base64 lines decode, as base64Value rejects a blank. Line breaks
// stay in, because base64Decode drops them itself.
std::string removeBlanks(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ' && c != '\t') out.push_back(c);
  }
  return out;
}

// The first well-formed block in `data` and the text after it.
std::optional<std::pair<PemBlock, std::string_view>> decodePem(std::string_view data) {
  std::string_view rest = data;
  for (;;) {
    // Each pass moves `rest` past a BEGIN marker, so the loop ends. A `continue` below resumes
    // just after the rejected block's opening lines, not after its END line, so a good block that
    // begins inside a damaged one is still found.
    if (rest.starts_with(kPemStart.substr(1))) {
      rest.remove_prefix(kPemStart.size() - 1);
    } else if (auto at = rest.find(kPemStart); at != std::string_view::npos) {
      rest.remove_prefix(at + kPemStart.size());
    } else {
      return std::nullopt;
    }

    auto [typeLine, afterType] = getLine(rest);
    rest = afterType;
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    // Headers ("Key: value" lines) are tolerated and ignored.
    bool hasHeaders = false;
    for (;;) {
      // The text ended right after the BEGIN line or its headers, so no END line can follow and no
      // later block exists.
      if (rest.empty()) return std::nullopt;
      auto [line, next] = getLine(rest);
      // A colon is not in the base64 alphabet, so the first line without one is where the headers
      // stop. A blank separator line stops them too and then counts as an ignored line break in
      // the body.
      if (line.find(':') == std::string_view::npos) break;
      hasHeaders = true;
      rest = next;
    }

    std::size_t endIndex;
    std::size_t trailerIndex;
    // An empty block: getLine has already consumed the newline before END, so the full marker with
    // its leading newline would not be found here. The body is then zero bytes long.
    if (!hasHeaders && rest.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      trailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = rest.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      trailerIndex = endIndex + kPemEnd.size();
    }
    std::string_view trailer = rest.substr(trailerIndex);
    const std::size_t trailerLen = typeLine.size() + kPemEndOfLine.size();
    if (trailer.size() < trailerLen) continue;
    std::string_view restOfEndLine = trailer.substr(trailerLen);
    trailer = trailer.substr(0, trailerLen);
    if (!trailer.starts_with(typeLine) || !trailer.ends_with(kPemEndOfLine)) continue;
    if (!getLine(restOfEndLine).first.empty()) continue;

    auto bytes = base64Decode(removeBlanks(rest.substr(0, endIndex)));
    if (!bytes) continue;
    // Starts within the END line in both cases: at the type for an empty block, one character
    // before it otherwise. getLine then drops what is left of that line, so the caller's rest
    // begins on the next one.
    auto after = getLine(rest.substr(endIndex + kPemEnd.size() - 1)).second;
    return std::pair{PemBlock{std::string(typeLine), std::move(*bytes)}, after};
  }
}

Error noCertificate(const std::string& path) { return Error("no certificate in " + path); }

// The one-certificate rule of a certificate file, once its first block is known:
// that block is a certificate and no further block of any kind follows.
Status checkSoleCertificate(const PemBlock& first, std::string_view rest, const std::string& path) {
  if (first.type != kCertificateType) return fail(noCertificate(path));
  // `rest` must be the text that decodePem returned with `first`. Plain text after the certificate
  // is accepted, since only a block that decodes is found here.
  if (decodePem(rest)) return fail("more than one certificate in " + path);
  return {};
}

// ---- certificate parsing and inspection ------------------------------------

Result<Certificate> parseCertificate(std::string der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* raw = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (raw == nullptr) return fail("cannot parse certificate: " + ossl::lastError("malformed certificate"));
  std::shared_ptr<X509> x509(raw, X509_free);
  // d2i_X509 moves p past what it read. Bytes left over would be part of the fingerprint but not
  // of the parsed certificate, so they are refused. The comparison has to come before `der` is
  // moved away.
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return fail("cannot parse certificate: trailing data after the certificate");
  }
  return Certificate{std::move(x509), std::move(der)};
}

// The file's text and the one certificate it must hold.
struct CertificateFile {
  std::string text;
  Certificate cert;
};

// Returns the text along with the certificate so that importPeer can store the peer's file as it
// was read. The rest from decodePem is a view into `text`, which is why the text is moved only at
// the end, after the sole-certificate check.
Result<CertificateFile> readCertificateFile(const std::string& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error());
  auto first = decodePem(*text);
  if (!first) return fail(noCertificate(path));
  if (auto sole = checkSoleCertificate(first->first, first->second, path); !sole) return fail(sole.error());
  auto cert = parseCertificate(std::move(first->first.bytes));
  if (!cert) return fail(cert.error());
  return CertificateFile{std::move(*text), std::move(*cert)};
}

// Builds the time from calendar fields as UTC, which a call to mktime would shift by the local
// time zone. tm counts years from 1900 and months from 0, so 126 and 2 mean March 2026. A missing
// or unreadable time gives the clock's epoch, which importPeer then sees as long expired.
TimePoint toTimePoint(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return TimePoint{};
  using namespace std::chrono;
  const sys_days day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                       std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  return TimePoint(day + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec});
}

std::string commonName(X509* x) {
  const X509_NAME* name = X509_get_subject_name(x);
  std::string cn;
  // The last common name counts when a subject carries several.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) >= 0;) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, s);
    // A name that cannot be converted to UTF-8 leaves the earlier one in place. OpenSSL allocates
    // the converted text, so it is copied here and freed below.
    if (n >= 0) cn.assign(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

struct AltNames {
  std::vector<std::string> ips;  // text form
  std::vector<std::string> dns;
};

// Collects the DNS and IP names as copies, since the decoded list is freed on return; other kinds,
// such as URIs and mail addresses, are skipped. An extension that is absent or cannot be decoded
// gives empty lists.
AltNames altNames(X509* x) {
  AltNames out;
  ossl::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) {
      const ASN1_STRING* s = gn->d.dNSName;
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (gn->type == GEN_IPADD) {
      const ASN1_STRING* s = gn->d.iPAddress;
      out.ips.push_back(formatIP(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                                  static_cast<std::size_t>(ASN1_STRING_length(s)))));
    }
  }
  return out;
}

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

// ---- identity creation -------------------------------------------------------

Error cryptoError(const char* what) { return Error(std::string(what) + ": " + ossl::lastError()); }

// OpenSSL encodes `value` into the certificate, so the caller keeps ownership and frees it. With
// X509V3_ADD_DEFAULT, adding an extension that is already present is an error.
Status addExtension(X509* x, int nid, void* value, bool critical) {
  if (X509_add1_ext_i2d(x, nid, value, critical ? 1 : 0, X509V3_ADD_DEFAULT) != 1) {
    return fail(cryptoError("cannot add certificate extension"));
  }
  return {};
}

// digitalSignature serves the TLS handshake. keyCertSign belongs with the CA flag set in
// addBasicConstraints: X.509 allows it only in a CA certificate, so the two must change together.
Status addKeyUsage(X509* x) {
  ossl::Asn1BitStringPtr bits(ASN1_BIT_STRING_new());
  if (!bits || ASN1_BIT_STRING_set_bit(bits.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(bits.get(), 5, 1) != 1) {           // keyCertSign
    return fail(cryptoError("cannot build key usage"));
  }
  return addExtension(x, NID_key_usage, bits.get(), true);
}

// Both purposes are listed so that one certificate can be presented at either end of a TLS
// connection.
Status addExtendedKeyUsage(X509* x) {
  ossl::ExtKeyUsagePtr eku(sk_ASN1_OBJECT_new_null());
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
  ossl::Asn1StringPtr s(type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new());
  ossl::GeneralNamePtr gn(GENERAL_NAME_new());
  if (!s || !gn || ASN1_STRING_set(s.get(), value.data(), static_cast<int>(value.size())) != 1) {
    return fail(cryptoError("cannot build subject alternative name"));
  }
  // Ownership moves in two steps: the name takes the string here, and the list takes the name only
  // once the push has succeeded. Releasing `gn` before that check would leak it on failure.
  GENERAL_NAME_set0_value(gn.get(), type, s.release());
  if (sk_GENERAL_NAME_push(names, gn.get()) <= 0) return fail(cryptoError("cannot build subject alternative name"));
  gn.release();
  return {};
}

Status addAltNames(X509* x, std::string_view address, std::string_view hostname) {
  ossl::GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(cryptoError("cannot build subject alternative name"));
  if (!hostname.empty()) {
    if (auto st = pushName(names.get(), GEN_DNS, hostname); !st) return st;
  }
  if (auto ip = ipBytes(address)) {
    if (auto st = pushName(names.get(), GEN_IPADD, *ip); !st) return st;
  }
  // X.509 requires at least one entry in this extension, so with no name it is left out
  // altogether.
  if (sk_GENERAL_NAME_num(names.get()) == 0) return {};
  return addExtension(x, NID_subject_alt_name, names.get(), false);
}

// Key identifier method 1: SHA-1 over the subjectPublicKey bit string.
Status addSubjectKeyId(X509* x) {
  // Reads the key from the certificate itself, so selfSign must have set the public key before
  // this runs.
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
  // The random bytes are read as an unsigned number, so the serial is not negative even when the
  // top bit is set.
  ossl::BignumPtr bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  ossl::Asn1IntegerPtr serial(bn ? BN_to_ASN1_INTEGER(bn.get(), nullptr) : nullptr);
  if (!serial || X509_set_serialNumber(x, serial.get()) != 1) return fail(cryptoError("cannot set serial number"));
  return {};
}

Status setSubject(X509* x, std::string_view commonName) {
  // Raw UTF8String entries: no length table applies to a host name we were given.
  X509_NAME* name = X509_get_subject_name(x);
  auto add = [&](int nid, std::string_view v) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(v.data()),
                                      static_cast<int>(v.size()), -1, 0) == 1;
  };
  // The issuer is copied from the subject, as a self-signed certificate needs. The copy is taken
  // after both entries are in, since later additions to the subject would not reach it.
  if (!add(NID_organizationName, kOrganisation) || !add(NID_commonName, commonName) ||
      X509_set_issuer_name(x, name) != 1) {
    return fail(cryptoError("cannot set certificate subject"));
  }
  return {};
}

Status setValidity(X509* x, std::chrono::sys_seconds notBefore, std::chrono::sys_seconds notAfter) {
  const std::time_t nb = static_cast<std::time_t>(notBefore.time_since_epoch().count());
  const std::time_t na = static_cast<std::time_t>(notAfter.time_since_epoch().count());
  if (ASN1_TIME_set(X509_getm_notBefore(x), nb) == nullptr || ASN1_TIME_set(X509_getm_notAfter(x), na) == nullptr) {
    return fail(cryptoError("cannot set certificate validity"));
  }
  return {};
}

// The memory belongs to the BIO, so the text is copied out before the caller's BIO is freed.
Result<std::string> bioText(BIO* bio) {
  char* data = nullptr;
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
  ossl::EncoderCtxPtr ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr));
  ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  // A context is returned even when no encoder fits the key and format, so the count is checked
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
  // Each step runs only if the ones before it succeeded, and the first error is the one returned.
  Status built = setSerial(x.get());
  if (built) built = setSubject(x.get(), commonName);
  if (built) built = setValidity(x.get(), notBefore, notAfter);
  if (built && X509_set_pubkey(x.get(), key) != 1) built = fail(cryptoError("cannot set certificate key"));
  // Every extension is built from its structure, so nothing is added implicitly.
  if (built) built = addKeyUsage(x.get());
  if (built) built = addExtendedKeyUsage(x.get());
  if (built) built = addBasicConstraints(x.get());
  if (built) built = addAltNames(x.get(), address, hostname);
  if (built) built = addSubjectKeyId(x.get());
  if (!built) return fail(built.error());
  // The signature covers everything set above, so any field or extension must be added before this
  // line.
  if (X509_sign(x.get(), key, EVP_sha256()) <= 0) return fail(cryptoError("cannot sign certificate"));

  // With a null pointer passed in, i2d_X509 allocates the buffer, which is copied and then freed.
  // DER and PEM come from the same signed certificate, so its fingerprint equals the one computed
  // later from the written file.
  unsigned char* der = nullptr;
  const int n = i2d_X509(x.get(), &der);
  if (n <= 0) return fail(cryptoError("cannot encode certificate"));
  std::string derBytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(n));
  OPENSSL_free(der);
  auto pem = certificatePem(x.get());
  if (!pem) return fail(pem.error());
  return NewCertificate{std::move(*pem), std::move(derBytes)};
}

// IA5String is 7-bit ASCII, the type pushName uses for DNS names; an international name has to
// arrive in its "xn--" form.
bool isIA5(std::string_view s) {
  for (unsigned char c : s) {
    if (c > 0x7f) return false;
  }
  return true;
}

}  // namespace

json::Value toValue(const IdentityInfo& i) {
  return json::Record{
      {"fingerprint", i.fingerprint}, {"subject", i.subject},   {"not_before", i.notBefore},
      {"not_after", i.notAfter},      {"address", i.address},   {"hostname", i.hostname},
      {"certificate", i.certificate},
  };
}

// The "sha256:" prefix is part of the value: importPeer compares whole strings and stores them
// this way, unlike the bare digits of fingerprintString.
std::string fingerprintDER(std::string_view der) { return "sha256:" + sha256Hex(der); }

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

  X509* x = cert->x509.get();
  AltNames names = altNames(x);
  CertDescription d;
  if (!names.ips.empty()) d.addresses = std::move(names.ips);
  if (!names.dns.empty()) d.dnsNames = std::move(names.dns);
  d.fingerprint = fingerprintDER(cert->der);
  d.notAfter = formatTime(toTimePoint(X509_get0_notAfter(x)));
  d.notBefore = formatTime(toTimePoint(X509_get0_notBefore(x)));
  d.subject = commonName(x);
  return d;
}

Result<IdentityInfo> initIdentity(std::string_view dirArg, std::string_view address, std::string_view hostname,
                                  std::chrono::nanoseconds validity) {
  const std::string dir(dirArg.empty() ? kIdentityDir : dirArg);
  if (auto st = makeDirs(dir, kDirMode); !st) return fail(st.error());
  if (!isIA5(hostname)) return fail("host name \"" + std::string(hostname) + "\" cannot be encoded as an IA5String");

  ossl::PKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(cryptoError("cannot generate P-256 key"));

  using namespace std::chrono;
  // Zero or a negative duration selects the default validity.
  if (validity <= nanoseconds::zero()) validity = kDefaultValidity;
  const auto now = system_clock::now();
  // The start lies in the past so that a peer whose clock runs a little behind does not see a
  // certificate that is not valid yet. Both ends are cut to whole seconds, the resolution of
  // certificate times, so `info` reports exactly what was signed.
  const auto notBefore = floor<seconds>(now - kNotBeforeBackdate);
  const auto notAfter = floor<seconds>(now + validity);
  const std::string_view commonName = hostname.empty() ? kDefaultCommonName : hostname;

  auto cert = selfSign(key.get(), commonName, address, hostname, notBefore, notAfter);
  if (!cert) return fail(cert.error());
  auto keyPem = privateKeyPem(key.get());
  if (!keyPem) return fail(keyPem.error());

  if (auto st = writeAtomic(joinPath(dir, kNodeCertName), cert->pem, kPublicFileMode); !st) return fail(st.error());
  if (auto st = writeAtomic(joinPath(dir, kNodeKeyName), *keyPem, kKeyFileMode); !st) return fail(st.error());

  // The PEM text has already been written, so it can be moved into the result; the fingerprint
  // reads the separate DER copy.
  IdentityInfo info{
      .fingerprint = fingerprintDER(cert->der),
      .subject = std::string(commonName),
      .notBefore = formatTime(TimePoint(notBefore)),
      .notAfter = formatTime(TimePoint(notAfter)),
      .address = std::string(address),
      .hostname = std::string(hostname),
      .certificate = std::move(cert->pem),
  };
  if (auto st = writeAtomic(joinPath(dir, "identity.json"), mustJSON(toValue(info)), kPublicFileMode); !st) {
    return fail(st.error());
  }
  return info;
}

Status checkCoverage(const Certificate& cert, std::string_view host) {
  X509* x = cert.x509.get();
  int match;
  if (auto ip = ipBytes(host)) {
    match = X509_check_ip(x, reinterpret_cast<const unsigned char*>(ip->data()), ip->size(), 0);
  } else if (host.empty()) {
    // OpenSSL takes a length of zero to mean a NUL-terminated string and would measure it itself,
    // so an empty host is decided here as not covered.
    match = 0;
  } else {
    match = X509_check_host(x, host.data(), host.size(), kHostFlags, nullptr);
  }
  ERR_clear_error();
  // The check functions return 1 for a match, 0 for none and a negative number for an error; an
  // error counts as not covered.
  if (match == 1) return {};
  return fail(coverageExplanation(altNames(x)));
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

// Every check comes before the write, and `cfg` changes only after the write succeeded, so a
// failed import leaves the configuration as it was. The changes are made in memory; saving `cfg`
// is left to the caller.
Result<IdentityInfo> importPeer(Config& cfg, const std::string& path, std::string_view expected,
                                std::string_view address, TimePoint now) {
  auto file = readCertificateFile(path);
  if (!file) return fail(file.error());
  const std::string fingerprint = fingerprintDER(file->cert.der);

  // The supplied value is normalized first, so that accepted spellings of one fingerprint compare
  // equal. An empty one skips the comparison.
  if (!expected.empty()) {
    auto want = normalizeFingerprint(expected);
    if (!want) return fail(want.error());
    if (*want != fingerprint) return fail("peer certificate fingerprint does not match the supplied value");
  }
  if (address.empty()) return fail("peer address is required");

  const PeerTarget target = peerTarget(address);
  // The client would refuse this port before dialling: so does enrolment.
  if (!portNumber(target.port)) {
    return fail("peer address " + std::string(address) + ": invalid port \"" + target.port + "\"");
  }
  const std::string& host = target.serverName;
  if (auto covered = checkCoverage(file->cert, host); !covered) {
    return fail(Error::wrap("peer certificate does not cover " + host + ": ", covered.error()));
  }

  X509* x = file->cert.x509.get();
  const TimePoint notAfter = toTimePoint(X509_get0_notAfter(x));
  // The end time itself still counts as valid: with an end of 12:00:00, an import at exactly
  // 12:00:00 passes and one a second later fails.
  if (now > notAfter) return fail("peer certificate expired at " + formatTime(notAfter));

  // The peer's certificate is kept in the same directory as this node's own certificate file.
  const std::string stored = joinPath(dirName(cfg.certFile), kPeerCertName);
  if (auto st = writeAtomic(stored, file->text, kPublicFileMode); !st) return fail(st.error());

  cfg.peerCertFile = stored;
  cfg.peerAddress = std::string(address);
  cfg.peerFingerprint = fingerprint;
  cfg.enrolledAt = formatTime(now);
  return IdentityInfo{
      .fingerprint = fingerprint,
      .subject = commonName(x),
      .notBefore = formatTime(toTimePoint(X509_get0_notBefore(x))),
      .notAfter = formatTime(notAfter),
      .address = std::string(address),
      .hostname = "",
      .certificate = std::move(file->text),
  };
}

}  // namespace ha
