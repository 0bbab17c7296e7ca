/*
 * Tests hex writing and reading, including that appendHex appends after any text already in out.
 */
#include "statefile/hex.h"

#include <gtest/gtest.h>

#include <array>

TEST(AppendHex, WritesLowerCaseHighNibbleFirst) {
  const std::array<uint8_t, 4> bytes = {0x01, 0xab, 0xf0, 0x9c};
  std::string out = "x";
  appendHex(out, bytes);
  EXPECT_EQ("x01abf09c", out);
}

TEST(HexDecode, AcceptsEitherCaseAndNothingElse) {
  std::array<uint8_t, 3> out{};
  for (const char* text : {"01abf0", "01ABF0", "01aBf0"}) {
    EXPECT_TRUE(hexDecode(text, out)) << text;
    EXPECT_EQ((std::array<uint8_t, 3>{0x01, 0xab, 0xf0}), out) << text;
  }
  // Refused: wrong lengths, a non-digit, a space, a 0x prefix and a byte above 127.
  for (const char* text :
       {"", "01abf", "01abf00", "01abf00f", "01abg0", "01 bf0", "0xabf0", "01abf\xc3"}) {
    EXPECT_FALSE(hexDecode(text, out)) << text;
  }
}
