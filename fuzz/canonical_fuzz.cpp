// The canonical form is what two nodes compare: it must be a fixed point
// (its own decoding canonicalises to the same bytes), carry no white space
// outside texts, and never fail for a configuration that was decoded from JSON.
#include "fuzz_check.h"
#include "ha/json.h"
#include "ha/types.h"

namespace {

// Splits the input's top-level object members between the two sections, so
// that both sections, null and {} included, are reached from one input.
ha::SharedConfig configFrom(const ha::json::Value& v) {
  ha::SharedConfig c;
  if (!v.isObject()) return c;
  for (const auto& [name, member] : v.asObject()) {
    auto& section = (name.size() % 2 == 0) ? c.samba : c.squidauth;
    if (!section) section.emplace();
    section->insert_or_assign(name, member);
  }
  if (v.asObject().empty()) c.samba.emplace();
  return c;
}

// What the canonical text must not hold: white space between tokens, or the
// HTML characters written as escapes (only the record encoding escapes them).
std::string_view forbiddenIn(std::string_view s) {
  bool inText = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (inText) {
      if (ch == '"') {
        inText = false;
      } else if (ch == '\\') {
        auto esc = s.substr(i, 6);
        if (esc == "\\u003c" || esc == "\\u003e" || esc == "\\u0026") return "escaped HTML character";
        ++i;
      }
    } else if (ch == '"') {
      inText = true;
    } else if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      return "white space between tokens";
    }
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto v = ha::json::parse(fuzz::bytes(data, size));
  if (!v) return 0;
  ha::SharedConfig config = configFrom(*v);

  auto canonical = ha::canonicalJSON(config);
  FUZZ_CHECK(canonical.has_value(), "canonical form failed: %s", canonical.error().text().c_str());
  FUZZ_CHECK(!canonical->ends_with('\n'), "canonical text ends with a line feed");
  auto bad = forbiddenIn(*canonical);
  FUZZ_CHECK(bad.empty(), "%.*s in canonical text: %s", int(bad.size()), bad.data(), canonical->c_str());

  // Read it back the way the receiver does: as a configuration object.
  ha::json::Reader r(*canonical);
  ha::SharedConfig back;
  auto read = ha::readSharedConfig(r, back, /*strict=*/true);
  FUZZ_CHECK(read.has_value(), "canonical text is not a configuration: %s\n  text: %s", read.error().text().c_str(),
             canonical->c_str());
  auto again = ha::canonicalJSON(back);
  FUZZ_CHECK(again.has_value() && *again == *canonical, "canonical form is not a fixed point\n  1: %s\n  2: %s",
             canonical->c_str(), again ? again->c_str() : "(error)");

  auto d1 = ha::digest(config);
  auto d2 = ha::digest(back);
  FUZZ_CHECK(d1.has_value() && d2.has_value() && *d1 == *d2, "digests differ");
  FUZZ_CHECK(*d1 == "sha256:" + ha::sha256Hex(*canonical), "digest is not over the canonical text");
  return 0;
}
