// Operator-typed fingerprints: checked against a plain restatement of the rule
// for ASCII input (where "white space" and "lower case" are unambiguous), and
// for every input the result must be the system's form and a fixed point.
#include <cctype>
#include <optional>

#include "fuzz_check.h"
#include "ha/types.h"

namespace {

bool asciiOnly(std::string_view s) {
  // The unsigned loop variable matters: where plain char is signed, bytes from 0x80 up would be
  // negative and pass as ASCII.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool isSystemForm(std::string_view f) {
  // 71 is the 7 characters of the prefix plus 64 hex digits; uppercase digits are refused below.
  if (f.size() != 71 || !f.starts_with("sha256:")) return false;
  for (char c : f.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// nullopt: refused.
std::optional<std::string> expected(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  std::string t;
  // Lowering comes before the prefix test, so "SHA256:AB..." is read like "sha256:ab...".
  for (char c : s) t += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = t;
  // Removed once only: a doubled prefix leaves 7 + 64 characters, so out has 78 and is refused, as
  // is white space after the prefix.
  if (rest.starts_with("sha256:")) rest.remove_prefix(7);
  std::string out = "sha256:" + std::string(rest);
  if (!isSystemForm(out)) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz::bytes(data, size);
  auto got = ha::normalizeFingerprint(text);
  if (got) {
    FUZZ_CHECK(isSystemForm(*got), "not the system form: %s", got->c_str());
    auto again = ha::normalizeFingerprint(*got);
    FUZZ_CHECK(again.has_value() && *again == *got, "not a fixed point: %s", got->c_str());
  } else {
    const auto& msg = got.error().text();
    // The texts are compared exactly, so rewording either message in normalizeFingerprint must be
    // matched here.
    FUZZ_CHECK(msg == "fingerprint must be 64 hex characters" || msg == "fingerprint is not hexadecimal",
               "unexpected error text: %s", msg.c_str());
  }
  if (asciiOnly(text)) {
    auto want = expected(text);
    FUZZ_CHECK(want.has_value() == got.has_value(), "accepts %d, rule says %d", int(got.has_value()),
               int(want.has_value()));
    // Reading *got relies on the check above: want holds a value only when got does.
    if (want) FUZZ_CHECK(*want == *got, "got %s, rule says %s", got->c_str(), want->c_str());
  }
  return 0;
}
