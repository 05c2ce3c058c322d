// Numbers of the dialect: correctly rounded reading, shortest round-trip writing.
#pragma once

#include <cstddef>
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

}  // namespace ha::json
