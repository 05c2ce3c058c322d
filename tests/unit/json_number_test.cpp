// Numbers: correctly rounded reading, shortest round-trip writing.
#include "ha/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "json_support.h"

namespace {

using ha::json::Array;
using ha::json::Kind;
using ha::json::Object;
using ha::json::Record;
using ha::json::Value;
using jsontest::canonicalOf;
using jsontest::encoded;

// Each input is parsed and written back by `canonicalOf`, so a case checks the rounding on the way
// in and the digits on the way out together.
TEST(JsonNumbers, CanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Magnitudes from 1e-6 up to but not including 1e21 are written plainly, others with an exponent
  // that carries its sign. So `0.000001` stays as it is while `0.0000001` becomes `1e-7`. A zero
  // keeps its minus sign, also when a tiny negative literal underflows to it.
  const Case cases[] = {
      {"1", "1"},
      {"1.0", "1"},
      {"1e0", "1"},
      {"1E+0", "1"},
      {"10e-1", "1"},
      {"0.000001", "0.000001"},
      {"0.0000001", "1e-7"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"0.00000123", "0.00000123"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"1e20", "100000000000000000000"},
      {"999999999999999999999", "1e+21"},  // rounds up to 1e21, so exponent form
      {"0.1", "0.1"},
      {"-2.5", "-2.5"},
      {"123.456", "123.456"},
      {"5e-324", "5e-324"},
      {"2.5e-324", "5e-324"},  // rounds to the smallest subnormal, not to zero
      {"2e-300", "2e-300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"0e5", "0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000001",
       "0"},
      {"12345678901234567890", "12345678901234567000"},
      {"9007199254740993", "9007199254740992"},  // halfway: ties to even
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      {"100000000000000000000000", "1e+23"},
      {"[1,1.0,1e0]", "[1,1,1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalOf(c.in), c.out) << c.in;
}

// Most literals are converted without the general reading when their digits
// and power of ten are exact in a double; both ways must give the same bits.
// Literals of every shape around the limits of that shortcut, from a fixed seed.
TEST(JsonNumbers, ShortcutAgreesWithTheGeneralReading) {
  // Two limits matter here. Up to 2^53, which is 9007199254740992, each integer is exact in a
  // double, and 1e22 is the largest power of ten that is. The literals sit on, just below and just
  // above these, with long digit strings and zeros added.
  std::vector<std::string> literals = {
      "9007199254740992", "9007199254740993", "-9007199254740993", "9007199254740992e22", "9007199254740993e-22",
      "1e22",             "1e23",             "1e37",              "1e38",                "123e35",
      "90071992547409.92e9", "0.0000000000000000000001", "1e-22", "1e-23",                "1234567890123456789",
      "12345678901234567890", "0.1234567890123456789", "-0.0e-30", "0e1000000000",        "4.9e-324"};
  // The standard fixes the output of this engine for a given seed, and plain `%` is used instead
  // of a library distribution, so a failing literal comes back on each run.
  std::mt19937_64 random(20);
  for (int i = 0; i < 20000; ++i) {
    std::string lit = random() % 2 ? "-" : "";
    const int integerDigits = 1 + static_cast<int>(random() % 19);
    // The first digit is 1 to 9 because the grammar refuses a leading zero in front of other
    // digits.
    lit += static_cast<char>('1' + random() % 9);
    for (int k = 1; k < integerDigits; ++k) lit += static_cast<char>('0' + random() % 10);
    if (random() % 2) {
      lit += '.';
      // At least one digit follows the point, since `1.` is not a number in JSON.
      for (int k = 0, n = 1 + static_cast<int>(random() % 19); k < n; ++k) lit += static_cast<char>('0' + random() % 10);
    }
    // The exponent runs from -45 to 44. With at most 19 integer digits the value stays below 1e64,
    // so none of these literals can overflow and the assertion on both results holds.
    if (random() % 2) lit += "e" + std::to_string(static_cast<int>(random() % 90) - 45);
    literals.push_back(lit);
  }
  for (const std::string& lit : literals) {
    auto fast = ha::json::parse(lit);
    auto general = ha::json::literalToDouble(lit);
    ASSERT_TRUE(fast && general) << lit;
    // Bits are compared because `==` treats 0.0 and -0.0 as equal and would hide a lost sign, as
    // in `-0.0e-30`.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fast->asNumber()), std::bit_cast<std::uint64_t>(*general)) << lit;
  }
}

TEST(JsonNumbers, OverflowIsAnError) {
  // `1.8e308` lies just above the largest finite double, about 1.797e308. The last input shows
  // that the error also comes out of a container.
  for (const char* in : {"1e400", "-1e400", "1.8e308", "[1e999]"}) {
    auto v = ha::json::parse(in);
    ASSERT_FALSE(v) << in;
    EXPECT_NE(v.error().text().find("out of range"), std::string::npos) << v.error().text();
  }
}

TEST(JsonNumbers, FormatNumberRoundTripsEveryMagnitude) {
  // Walk the exponent range with awkward mantissas; every text must read back exactly.
  for (int e = -324; e <= 308; ++e) {
    for (double m : {1.0, 1.2345678901234567, 9.999999999999999, 3.0000000000000004}) {
      double d = m * std::pow(10.0, e);
      // The ends of the range drop out here: 10^-324 rounds to zero, and 3.0000000000000004 times
      // 10^308 is infinite.
      if (!std::isfinite(d) || d == 0) continue;
      std::string text = ha::json::formatNumber(d);
      auto back = ha::json::parse(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(back->asNumber(), d) << text;
      bool exponent = text.find('e') != std::string::npos;
      // Each `d` is positive, so the two limits can be compared without taking the magnitude.
      EXPECT_EQ(exponent, d < 1e-6 || d >= 1e21) << text;
    }
  }
}

TEST(JsonNumbers, NotANumberCannotBeEncoded) {
  EXPECT_EQ(encoded(Value(std::nan(""))), "ERROR json: unsupported value: NaN");
  // One bad element fails the whole encoding; the result is the error and not a partial list.
  EXPECT_EQ(encoded(Array{1, std::numeric_limits<double>::infinity()}), "ERROR json: unsupported value: +Inf");
  EXPECT_FALSE(ha::json::encodeCanonical(Object{{"a", -std::numeric_limits<double>::infinity()}}));
}

TEST(JsonNumbers, IntegersOfRecordsArePlainAndGoThroughAFloatOnlyInTheCanonicalText) {
  // Beyond 2^53 a double cannot hold each integer. The plain encoding writes the stored integer
  // digit for digit, while the canonical one rounds it to the nearest double and prints that
  // double's shortest digits, padded with zeros.
  Value big(std::int64_t{1234567890123456789});
  EXPECT_EQ(encoded(big), "1234567890123456789");
  EXPECT_EQ(*ha::json::encodeCanonical(big), "1234567890123456800");
  // The magnitude of the smallest value does not fit into `int64_t`, so a writer that simply
  // negates it would overflow.
  EXPECT_EQ(encoded(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
}

}  // namespace
