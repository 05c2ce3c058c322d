/*
 * Checks that hexLower writes each byte as two lower-case digits, leading zero included, and that
 * putHexByte returns the position just past them.
 */
#include "ha/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

TEST(Hex, EveryByteAsTwoLowerCaseDigits) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = ha::hexLower(all);
  ASSERT_EQ(text.size(), 512u);
  EXPECT_EQ(text.substr(0, 8), "00010203");
  // Byte b starts at offset 2 * b. This range crosses 0x80, where a signed char turns negative.
  EXPECT_EQ(text.substr(2 * 0x7e, 8), "7e7f8081");
  EXPECT_EQ(text.substr(2 * 0xfc), "fcfdfeff");
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);

  EXPECT_EQ(ha::hexLower(std::string_view()), "");
  const std::array<unsigned char, 3> bytes{0x0a, 0xb0, 0xff};
  EXPECT_EQ(ha::hexLower(bytes), "0ab0ff");
  char buf[2];
  EXPECT_EQ(ha::putHexByte(buf, 0xc3), buf + 2);
  EXPECT_EQ(std::string(buf, 2), "c3");
}

}  // namespace
