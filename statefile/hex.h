#pragma once
// Hexadecimal digits for digests: written in lower case, read in either case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Appends two lower-case hexadecimal digits per byte of `bytes`, high nibble first.
void appendHex(std::string& out, std::span<const uint8_t> bytes);

// Fills `out` from `text`, two digits (upper or lower case) per byte, high nibble first.
// Returns false, with `out` unspecified, unless `text` holds exactly 2 * out.size()
// hexadecimal digits.
bool hexDecode(std::string_view text, std::span<uint8_t> out);
