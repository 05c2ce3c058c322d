#include "ha/json/writer.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "ha/hex.h"
#include "ha/json/utf8.h"

namespace ha::json {

namespace {

enum : unsigned char { kPlain = 0, kEscape = 1, kHtml = 2, kHigh = 3 };

constexpr auto kClass = [] {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kEscape;
  t['"'] = kEscape;
  t['\\'] = kEscape;
  t['<'] = kHtml;
  t['>'] = kHtml;
  t['&'] = kHtml;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kHigh;
  return t;
}();

char* put(char* p, std::string_view piece) {
  for (char ch : piece) *p++ = ch;
  return p;
}

// A byte at or above 0x80 at s[i]: its sequence copied, or U+FFFD when it
// begins none. U+2028 and U+2029 are escaped: they end lines in JavaScript.
char* putHigh(char* p, std::string_view s, std::size_t& i, bool& replaced) {
  std::size_t len = utf8Length(s, i);
  if (len == 0) {
    replaced = true;
    ++i;
    return put(p, kReplacement);
  }
  if (len == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    bool lineSeparator = static_cast<unsigned char>(s[i + 2]) == 0xA8;
    i += 3;
    return put(p, lineSeparator ? "\\u2028" : "\\u2029");
  }
  p = put(p, s.substr(i, len));
  i += len;
  return p;
}

// A control character, quote or backslash.
char* putEscape(char* p, unsigned char c) {
  switch (c) {
    case '"': return put(p, "\\\"");
    case '\\': return put(p, "\\\\");
    case '\b': return put(p, "\\b");
    case '\t': return put(p, "\\t");
    case '\n': return put(p, "\\n");
    case '\f': return put(p, "\\f");
    case '\r': return put(p, "\\r");
    default: return putHexByte(put(p, "\\u00"), c);
  }
}

}  // namespace

bool writeString(Sink& out, std::string_view s, bool html) {
  // Written straight into the sink's buffer a slice at a time, with room for
  // the slice at its widest (every byte a \u00XX escape), so that no byte or
  // run pays for a call of its own.
  constexpr std::size_t kSlice = 1024;
  constexpr std::size_t kRoom = (kSlice + 7) * 6;  // a word or a sequence may run 7 bytes past it
  static_assert(kRoom <= Sink::kCapacity);
  bool replaced = false;
  out += '"';
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t stop = std::min(n, i + kSlice);
    char* p = out.reserve(kRoom);
    while (i < stop) {
      // Texts are mostly plain ASCII: copy it a word at a time.
      std::uint64_t w;
      if (i + 8 <= n && (std::memcpy(&w, s.data() + i, 8), plainWord(w, html))) {
        std::memcpy(p, &w, 8);
        p += 8;
        i += 8;
        continue;
      }
      unsigned char c = static_cast<unsigned char>(s[i]);
      unsigned char cls = kClass[c];
      if (cls == kPlain || (cls == kHtml && !html)) {
        *p++ = s[i++];
      } else if (cls == kHigh) {
        p = putHigh(p, s, i, replaced);
      } else {
        p = putEscape(p, c);
        ++i;
      }
    }
    out.commit(p);
  }
  out += '"';
  return replaced;
}

Status writeNumber(Sink& out, double d) {
  if (std::isnan(d)) return fail("json: unsupported value: NaN");
  if (std::isinf(d)) return fail(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  out.commit(formatNumberTo(out.reserve(kNumberBufferSize), d));
  return {};
}

}  // namespace ha::json
