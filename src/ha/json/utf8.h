// UTF-8 as the dialect reads and writes it (internal to the JSON sources):
// invalid bytes become U+FFFD, and texts in error messages stay on one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ha::json {

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence starting at s[i] (1 to 4), or 0 when the
// byte does not begin one: overlong forms, surrogates and values beyond
// U+10FFFF are invalid, as is a sequence cut short by the end of the text.
// Inline: the encoder and the decoder ask for every byte at or above 0x80.
inline std::size_t utf8Length(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) -> unsigned { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = at(0);
  auto cont = [](unsigned b) { return (b & 0xC0u) == 0x80u; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return cont(at(1)) ? 2 : 0;
  if (c < 0xF0) {
    unsigned c1 = at(1);
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(at(2)) ? 3 : 0;
  }
  if (c < 0xF5) {
    unsigned c1 = at(1);
    unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return c1 >= lo && c1 <= hi && cont(at(2)) && cont(at(3)) ? 4 : 0;
  }
  return 0;
}

// The bytes of eight (in memory order) that need a second look in a text:
// control characters, quote, backslash, anything at or above 0x80 (and, with
// `html`, < > &), each marked by its top bit. The borrow tricks may mark a
// byte above a real hit as well, never one below it: the lowest mark is exact.
inline std::uint64_t markedBytes(std::uint64_t w, bool html) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::uint64_t bad = w & kHighs;
  bad |= (w - kOnes * 0x20) & ~w & kHighs;  // a byte below 0x20
  bad |= hasZero(w ^ (kOnes * '"')) | hasZero(w ^ (kOnes * '\\'));
  if (html) bad |= hasZero(w ^ (kOnes * '<')) | hasZero(w ^ (kOnes * '>')) | hasZero(w ^ (kOnes * '&'));
  return bad;
}
inline bool plainWord(std::uint64_t w, bool html) { return markedBytes(w, html) == 0; }

// Longest UTF-8 form of one code point.
inline constexpr std::size_t kMaxUtf8Length = 4;
// Writes the code point `r` (at most U+10FFFF, no surrogate); returns the end.
char* putUtf8(char* out, std::uint32_t r);

// A character as decoder errors show it: 'x' for printable ASCII, else escaped.
std::string quoteChar(char ch);
// A text quoted for an error message: one line whatever it holds.
std::string quoteText(std::string_view s);

}  // namespace ha::json
