// The canonical text: what the configuration digest is computed over, so
// every byte of it is part of the protocol between the two nodes.
#pragma once

#include <string>

#include "ha/error.h"
#include "ha/json/value.h"

namespace ha::json {

// The text that encoding, decoding the result and encoding again without HTML
// escaping would give, in one pass: records are written like objects (sorted,
// a repeated name keeping its last value), integers go through a 64-bit float,
// invalid UTF-8 comes out as U+FFFD; no white space, no trailing line feed.
Result<std::string> encodeCanonical(const Value& v);
Status encodeCanonicalTo(std::string& out, const Value& v);
Status encodeCanonicalTo(std::string& out, const Object& o);

}  // namespace ha::json
