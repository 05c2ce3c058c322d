// The nonce file is read back on every apply; whatever it holds (a torn
// write, another program's bytes, hostile entries), the store must accept a
// fresh nonce and leave a well-formed file that remembers it.
#include <chrono>

#include "fuzz_check.h"
#include "ha/fs.h"
#include "ha/json.h"
#include "ha/nonce.h"
#include "ha/types.h"

namespace {

using namespace std::chrono;

constexpr std::string_view kNonce = "fuzz-nonce-0123456789abcdef";
const ha::TimePoint kNow = sys_days{year{2025} / 3 / 1} + hours{14} + minutes{5} + seconds{9};
constexpr auto kWindow = minutes{5};

void checkWrittenFile(const std::string& path, std::string_view key, std::string_view old) {
  auto text = ha::readFile(path);
  FUZZ_CHECK(text.has_value(), "nonce file missing after accept");
  // Only its hash is stored (unless the old file already spelled it out).
  FUZZ_CHECK(text->find(kNonce) == std::string::npos || old.find(kNonce) != std::string_view::npos,
             "the nonce itself was stored");
  auto v = ha::json::parse(*text);
  FUZZ_CHECK(v.has_value() && v->isObject(), "nonce file is not a JSON object: %s", text->c_str());
  const auto* nonces = v->find("nonces");
  FUZZ_CHECK(nonces != nullptr && nonces->isObject(), "no nonces object: %s", text->c_str());
  const auto* entry = nonces->find(key);
  FUZZ_CHECK(entry != nullptr && entry->isString() && entry->asString() == ha::formatTime(kNow),
             "accepted nonce not recorded at now: %s", text->c_str());
  auto horizon = kNow - 2 * kWindow;
  for (const auto& [k, when] : nonces->asObject()) {
    FUZZ_CHECK(when.isString(), "entry %.*s is not a text", int(k.size()), k.data());
    auto t = ha::parseTime(when.asString());
    FUZZ_CHECK(t.has_value() && *t >= horizon, "stale or invalid entry kept: %.*s", int(when.asString().size()),
               when.asString().data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = fuzz::scratchDir() + "/nonces.json";
  static const std::string key = ha::sha256Hex(kNonce);
  auto old = fuzz::bytes(data, size);
  auto wrote = ha::writeAtomic(path, old, 0600);
  FUZZ_CHECK(wrote.has_value(), "cannot prepare the nonce file: %s", wrote.error().text().c_str());

  ha::NonceStore store(path);
  auto accepted = store.accept(kNonce, kNow, kWindow);
  if (!accepted) {
    // Only an entry for this very nonce, still inside the horizon, may refuse it.
    FUZZ_CHECK(accepted.error().text() == "replayed request nonce", "refused: %s", accepted.error().text().c_str());
    auto after = ha::readFile(path);
    FUZZ_CHECK(after.has_value() && *after == old, "a refused nonce changed the file");
    return 0;
  }
  checkWrittenFile(path, key, old);
  auto again = store.accept(kNonce, kNow, kWindow);
  FUZZ_CHECK(!again && again.error().text() == "replayed request nonce", "second accept of the same nonce passed");
  return 0;
}
