// The JSON decoder against itself: the tree parser and the pull reader must
// agree on what is valid, and whatever decodes must re-encode to a text that
// decodes to the same value and encodes to the same bytes.
#include <optional>

#include "fuzz_check.h"
#include "ha/json.h"

namespace {

// The pull reader's view: skipping only checks the grammar (a number too
// large for a double is still a number), reading a value must match parse.
bool readerSkips(std::string_view text) {
  ha::json::Reader r(text);
  return r.skipValue().has_value() && r.expectEnd().has_value();
}

std::optional<ha::json::Value> readerValue(std::string_view text) {
  ha::json::Reader r(text);
  auto v = r.readValue();
  if (!v || !r.expectEnd()) return std::nullopt;
  return std::move(*v);
}

void checkRoundTrip(const ha::json::Value& v) {
  for (bool escapeHTML : {true, false}) {
    auto text = ha::json::encode(v, {.indent = 0, .escapeHTML = escapeHTML});
    // Decoded numbers are finite, so encoding a decoded value cannot fail.
    FUZZ_CHECK(text.has_value(), "encode failed: %s", text.error().text().c_str());
    auto again = ha::json::parse(*text);
    FUZZ_CHECK(again.has_value(), "re-parse failed: %s\n  text: %s", again.error().text().c_str(), text->c_str());
    FUZZ_CHECK(*again == v, "re-parsed value differs\n  text: %s", text->c_str());
    auto text2 = ha::json::encode(*again, {.indent = 0, .escapeHTML = escapeHTML});
    FUZZ_CHECK(text2.has_value() && *text2 == *text, "second encoding differs");
  }
  auto indented = ha::json::encode(v, {.indent = 2});
  FUZZ_CHECK(indented.has_value(), "indented encode failed");
  auto fromIndented = ha::json::parse(*indented);
  FUZZ_CHECK(fromIndented.has_value() && *fromIndented == v, "indented text reads back differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto text = fuzz::bytes(data, size);
  auto v = ha::json::parse(text);
  auto viaReader = readerValue(text);
  FUZZ_CHECK(v.has_value() == viaReader.has_value(), "parse and Reader::readValue disagree (parse %s)",
             v.has_value() ? "accepts" : v.error().text().c_str());
  if (!v) {
    FUZZ_CHECK(!v.error().text().empty(), "empty decoder error");
    return 0;
  }
  FUZZ_CHECK(readerSkips(text), "Reader::skipValue refuses what parse accepts");
  FUZZ_CHECK(*viaReader == *v, "Reader::readValue differs from parse");
  checkRoundTrip(*v);
  return 0;
}
