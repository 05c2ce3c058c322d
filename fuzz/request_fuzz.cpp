// Apply request bodies as a peer may send them: decoding must never crash, and
// a request that decodes must survive being re-encoded (the sender's path) and
// decoded again (the receiver's path) with the same fields and the same digest.
#include "fuzz_check.h"
#include "ha/types.h"

namespace {

bool sameRequest(const ha::Request& a, const ha::Request& b) {
  return a.schemaVersion == b.schemaVersion && a.product == b.product && a.version == b.version &&
         a.nodeID == b.nodeID && a.sentAt == b.sentAt && a.nonce == b.nonce && a.baseDigest == b.baseDigest &&
         a.digest == b.digest && ha::toValue(a.config) == ha::toValue(b.config);
}

bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto body = fuzz::bytes(data, size);
  auto req = ha::decodeRequest(body);
  if (!req) {
    FUZZ_CHECK(!req.error().text().empty(), "empty decoder error");
    return 0;
  }
  // Texts from outside are repaired to valid UTF-8 while decoding, so what the
  // daemon echoes and audits is always valid.
  for (const std::string* s : {&req->product, &req->version, &req->nodeID, &req->sentAt, &req->nonce,
                               &req->baseDigest, &req->digest})
    FUZZ_CHECK(validUTF8(*s), "decoded text is not valid UTF-8");

  auto wire = ha::encodeRequest(*req);
  FUZZ_CHECK(wire.has_value(), "encodeRequest failed: %s", wire.error().text().c_str());
  auto again = ha::decodeRequest(*wire);
  FUZZ_CHECK(again.has_value(), "re-encoded request is refused: %s\n  wire: %s", again.error().text().c_str(),
             wire->c_str());
  FUZZ_CHECK(sameRequest(*req, *again), "request changed across encode/decode\n  wire: %s", wire->c_str());
  auto wire2 = ha::encodeRequest(*again);
  FUZZ_CHECK(wire2.has_value() && *wire2 == *wire, "second encoding differs");

  auto d1 = ha::digest(req->config);
  auto d2 = ha::digest(again->config);
  FUZZ_CHECK(d1.has_value() && d2.has_value() && *d1 == *d2, "digest differs across the wire");
  FUZZ_CHECK(d1->size() == 71 && d1->starts_with("sha256:"), "digest form: %s", d1->c_str());

  // The receiver's answer path must also hold whatever the request carried.
  auto answer = ha::applyAnswer();
  answer.nodeID = req->nodeID;
  answer.digest = req->digest;
  answer.baseDigest = req->baseDigest;
  auto text = ha::encodeResponse(answer);
  FUZZ_CHECK(text.has_value(), "encodeResponse failed");
  auto back = ha::decodeResponse(*text);
  FUZZ_CHECK(back.has_value() && back->nodeID == req->nodeID && back->digest == req->digest &&
                 back->baseDigest == req->baseDigest,
             "answer does not read back");
  return 0;
}
