/*
 * Converts digests between bytes and hexadecimal text through a lookup table built at compile
 * time.
 */
#include "statefile/hex.h"

#include <array>

namespace {

constexpr int8_t notHex = -1;

// A table rather than comparisons: a million-line state file has 64 million digits.
constexpr std::array<int8_t, 256> nibbleTable() {
  std::array<int8_t, 256> table{};
  table.fill(notHex);
  // Only ASCII digits and a to f in either case get values; every other byte, including those
  // above 127, stays notHex.
  for (int i = 0; i < 10; ++i) table['0' + i] = static_cast<int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    table['a' + i] = static_cast<int8_t>(10 + i);
    table['A' + i] = static_cast<int8_t>(10 + i);
  }
  return table;
}

constexpr std::array<int8_t, 256> nibbleOf = nibbleTable();

}  // namespace

void appendHex(std::string& out, std::span<const uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  for (const uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

bool hexDecode(std::string_view text, std::span<uint8_t> out) {
  // A wrong or odd length is refused before out is touched. A bad digit found later leaves the
  // earlier bytes already written.
  if (text.size() != 2 * out.size()) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int high = nibbleOf[static_cast<uint8_t>(text[2 * i])];
    const int low = nibbleOf[static_cast<uint8_t>(text[2 * i + 1])];
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}
