// Helpers shared by the JSON dialect's unit tests.
#pragma once

#include <string>
#include <string_view>

#include "ha/json.h"

namespace jsontest {

// The canonical text of what `text` decodes to, or "ERROR " and the error.
inline std::string canonicalOf(std::string_view text) {
  auto v = ha::json::parse(text);
  if (!v) return "ERROR " + v.error().text();
  auto out = ha::json::encodeCanonical(*v);
  return out ? *out : "ERROR " + out.error().text();
}

// The encoding of `v`, or "ERROR " and the error.
inline std::string encoded(const ha::json::Value& v, ha::json::EncodeOptions opts = {}) {
  auto out = ha::json::encode(v, opts);
  return out ? *out : "ERROR " + out.error().text();
}

}  // namespace jsontest
