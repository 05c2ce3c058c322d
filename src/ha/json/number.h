// Numbers of the dialect: correctly rounded reading, shortest round-trip writing.
#pragma once

#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ha/error.h"

namespace ha::json {

// Shortest text that reads back as the same double: plain notation for 0 and
// 1e-6 <= |x| < 1e21, otherwise mantissa, 'e', sign, exponent ("1e+21", "1.5e-7").
std::string formatNumber(double d);

// Longest text formatNumber produces: "-" + 17 digits + "e-324" or "0." + 5 zeros + 17 digits.
inline constexpr std::size_t kNumberBufferSize = 40;
// formatNumber into a buffer of at least kNumberBufferSize bytes; returns the end.
char* formatNumberTo(char* buf, double d);

// The correctly rounded double of a literal already checked against the JSON
// grammar; an error when it is too large for a 64-bit float.
Result<double> literalToDouble(std::string_view lit);

// Powers of ten that a double holds exactly, and the integers that it does.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
inline constexpr std::int64_t kLargestExactPower = 22;
inline constexpr std::uint64_t kLargestExactInteger = std::uint64_t{1} << 53;
inline constexpr std::uint64_t kIntegerPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000,
                                                        1000000000, 10000000000, 100000000000, 1000000000000,
                                                        10000000000000, 100000000000000, 1000000000000000};

// mantissa × 10^exponent when one IEEE operation on exact operands gives it,
// which rounds it correctly: the mantissa and the power are both exact in a
// double (most numbers of a configuration: integers, short decimals). False
// when the general reading must decide. Inline: the decoder asks for every number.
inline bool exactDouble(std::uint64_t mantissa, std::int64_t exponent, bool negative, double& out) {
#if FLT_EVAL_METHOD != 0
  return false;  // wider intermediate precision would round twice
#else
  if (mantissa > kLargestExactInteger) return false;
  double d;
  if (mantissa == 0) {
    d = 0;
  } else if (exponent < 0) {
    if (exponent < -kLargestExactPower) return false;
    d = static_cast<double>(mantissa) / kExactPowersOfTen[-exponent];
  } else if (exponent <= kLargestExactPower) {
    d = static_cast<double>(mantissa) * kExactPowersOfTen[exponent];
  } else {
    // 1e30: the digits take the powers beyond 1e22 while they stay exact.
    const std::int64_t extra = exponent - kLargestExactPower;
    if (extra >= static_cast<std::int64_t>(std::size(kIntegerPowersOfTen))) return false;
    const std::uint64_t scale = kIntegerPowersOfTen[extra];
    if (mantissa > kLargestExactInteger / scale) return false;
    d = static_cast<double>(mantissa * scale) * kExactPowersOfTen[kLargestExactPower];
  }
  out = negative ? -d : d;
  return true;
#endif
}

}  // namespace ha::json
