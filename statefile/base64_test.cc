#include "statefile/base64.h"

#include <gtest/gtest.h>

#include <random>

TEST(Base64, EncodesTheStandardVectorsAndDecodesThemBack) {
  struct Case {
    std::string_view bytes;
    std::string_view text;
  };
  const Case cases[] = {{"", ""},
                        {"f", "Zg=="},
                        {"fo", "Zm8="},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg=="},
                        {"fooba", "Zm9vYmE="},
                        {"foobar", "Zm9vYmFy"},
                        {"\xfb\xff\xbf", "+/+/"},
                        {std::string_view("a\nb\0", 4), "YQpiAA=="}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, base64Encode(c.bytes)) << c.text;
    std::string out, err;
    EXPECT_TRUE(base64Decode(c.text, out, err)) << c.text << ": " << err;
    EXPECT_EQ(c.bytes, out) << c.text;
  }
}

TEST(Base64, RoundTripsEveryLengthOfRandomBytes) {
  std::mt19937 random(7);
  for (size_t length = 0; length < 200; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    std::string out, err;
    ASSERT_TRUE(base64Decode(base64Encode(bytes), out, err)) << length << ": " << err;
    EXPECT_EQ(bytes, out) << length;
  }
}

TEST(Base64, SkipsCarriageReturnsAndLineFeedsAnywhere) {
  const char* texts[] = {"Zm9v\r\nYmE=", "\nZ\rm\n9\r\nvYmE=\r\n", "Zm9vYmE\n=", "Zm9vYmE=\r"};
  for (const char* text : texts) {
    std::string out, err;
    EXPECT_TRUE(base64Decode(text, out, err)) << text << ": " << err;
    EXPECT_EQ("fooba", out) << text;
  }
}

// The offset is that of the first byte that no valid text could have there; a text that is
// merely unfinished fails at its end.
TEST(Base64, ReportsTheOffsetWhereDecodingFailed) {
  struct Case {
    const char* text;
    size_t offset;
  };
  const Case cases[] = {
      {"Zm9v!mFy", 4},   // not in the alphabet
      {"Zm9v YmFy", 4},  // nor is a space
      {"Zm9-", 3},       // the URL-safe alphabet is not ours
      {"=Zm9", 0},       // padding cannot start a group
      {"Z===", 1},       // nor follow a single character
      {"Zm9vZ", 5},      // one character short of a group: wrong length
      {"Zm9vYg", 6},     // padding missing
      {"Zm9vYg=", 7},    // half the padding missing
      {"Zm9vYg=a", 7},   // a character where the second "=" belongs
      {"Zm9vYg===", 8},  // too much padding
      {"Zm8=Zm8=", 4},   // nothing may follow the padding
      {"Zm8=\r\nZ", 6},  // skipped bytes still count in the offset
      {"Zm9=", 2},       // the unused bits of "9" are not zero
      {"Zh==", 1},       // nor those of "h"
      {"\xc3\xa9", 0},   // a byte above 127
  };
  for (const Case& c : cases) {
    std::string out, err;
    EXPECT_FALSE(base64Decode(c.text, out, err)) << c.text;
    EXPECT_EQ("illegal base64 data at input byte " + std::to_string(c.offset), err) << c.text;
  }
}
