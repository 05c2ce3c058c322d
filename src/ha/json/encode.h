// The encoder used for every text the system writes.
#pragma once

#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/json/value.h"

namespace ha::json {

struct EncodeOptions {
  int indent = 0;           // spaces per level; 0 is the compact form
  bool escapeHTML = true;   // "<", ">", "&" as \u003c, \u003e, \u0026 (off only for the canonical text)
};

// Encodes a value. Fails only for a number that JSON cannot hold (NaN, infinity).
// No trailing line feed is added.
Result<std::string> encode(const Value& v, EncodeOptions opts = {});
// Appends the encoding to `out`, for writers that compose one text from parts
// without copying the values into a Value first. On failure `out` holds a partial text.
Status encodeTo(std::string& out, const Value& v, EncodeOptions opts = {});
Status encodeTo(std::string& out, const Object& o, EncodeOptions opts = {});
// Appends one quoted, escaped text (cannot fail).
void encodeStringTo(std::string& out, std::string_view s, EncodeOptions opts = {});
// Appends a record's integer member as written on the wire.
void encodeIntegerTo(std::string& out, std::int64_t i);

}  // namespace ha::json
