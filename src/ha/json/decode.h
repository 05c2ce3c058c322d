// Decoding a whole text into a generic value.
#pragma once

#include <string_view>

#include "ha/error.h"
#include "ha/json/value.h"

namespace ha::json {

// Decodes exactly one value (white space around it allowed, anything else after
// it is an error). Objects become Object: a repeated member takes its last value.
// Invalid UTF-8 in texts becomes U+FFFD; numbers become correctly rounded doubles.
Result<Value> parse(std::string_view text);

}  // namespace ha::json
