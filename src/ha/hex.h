// Lower-case hexadecimal, the one spelling of bytes as text: digests,
// fingerprints, nonces, certificate fields and the escapes of the JSON dialect.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace ha {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// The two digits of one byte, high nibble first, written at `out`; returns
// the end. For writers that fill a buffer of their own.
inline char* putHexByte(char* out, unsigned char byte) {
  *out++ = kHexDigits[byte >> 4];
  *out++ = kHexDigits[byte & 15];
  return out;
}

// Two digits for every byte.
std::string hexLower(std::span<const unsigned char> bytes);
std::string hexLower(std::string_view bytes);

}  // namespace ha
