#include "statefile/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int8_t notBase64 = -1;

constexpr std::array<int8_t, 256> decodeTable() {
  std::array<int8_t, 256> table{};
  table.fill(notBase64);
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return table;
}

constexpr std::array<int8_t, 256> valueOf = decodeTable();

bool illegalAt(size_t offset, std::string& err) {
  err = "illegal base64 data at input byte " + std::to_string(offset);
  return false;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 |
                       static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
  out += '=';
  return out;
}

bool base64Decode(std::string_view text, std::string& out, std::string& err) {
  out.clear();
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;     // the values of the current group so far, 6 bits each
  int have = 0;          // alphabet characters in the current group (0 to 3)
  int padding = 0;       // "=" seen so far; the text is complete once have + padding == 4
  size_t lastValue = 0;  // offset of the last alphabet character
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only fill the third and fourth places of a group.
      if (have < 2 || have + padding == 4) return illegalAt(i, err);
      ++padding;
      if (have + padding < 4) continue;
      // The bits that the padding leaves unused must be zero, or two texts would decode to
      // the same bytes.
      if (have == 2 && (bits & 0xF) != 0) return illegalAt(lastValue, err);
      if (have == 3 && (bits & 0x3) != 0) return illegalAt(lastValue, err);
      if (have == 2) {
        out += static_cast<char>(bits >> 4);
      } else {
        out += static_cast<char>(bits >> 10);
        out += static_cast<char>((bits >> 2) & 0xFF);
      }
      continue;
    }
    const int8_t v = valueOf[static_cast<uint8_t>(c)];
    if (v == notBase64 || padding > 0) return illegalAt(i, err);
    bits = bits << 6 | static_cast<uint32_t>(v);
    lastValue = i;
    if (++have < 4) continue;
    out += static_cast<char>(bits >> 16);
    out += static_cast<char>((bits >> 8) & 0xFF);
    out += static_cast<char>(bits & 0xFF);
    bits = 0;
    have = 0;
  }
  if (padding == 0 ? have != 0 : have + padding != 4) return illegalAt(text.size(), err);
  return true;
}
