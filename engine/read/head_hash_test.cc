#include "engine/read/head_hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

namespace {

// The hash of the head tells apart what differs in any one byte or in length; a
// byte it left out would only cost reading, so this is what keeps it worth its read.
TEST(HeadHash, EveryByteAndTheLengthCount) {
  // Several stripes of 64 bytes and every length of what is left after them.
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  std::set<uint64_t> byLength;
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const uint64_t h = headHash(bytes.data(), n);
    EXPECT_EQ(h, headHash(bytes.data(), n));
    EXPECT_EQ(h, headHashPortable(bytes.data(), n)) << "length " << n;
    byLength.insert(h);
    for (size_t at = 0; at < n; ++at) {
      bytes[at] ^= 1;
      EXPECT_NE(h, headHash(bytes.data(), n)) << "length " << n << ", byte " << at;
      bytes[at] ^= 1;
    }
  }
  EXPECT_EQ(bytes.size() + 1, byLength.size());
  // Stripes that trade places.
  std::vector<uint8_t> swapped(bytes.begin() + 64, bytes.begin() + 128);
  swapped.insert(swapped.end(), bytes.begin(), bytes.begin() + 64);
  EXPECT_NE(headHash(bytes.data(), 128), headHash(swapped.data(), 128));
}

}  // namespace
