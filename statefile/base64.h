#pragma once
// Standard base64 (RFC 4648, section 4: the alphabet A-Z a-z 0-9 + /, with "=" padding), as
// the encoded form of state-file paths uses it.

#include <string>
#include <string_view>

// The padded base64 text of `bytes`, on one line.
std::string base64Encode(std::string_view bytes);

// Decodes the padded base64 `text` into `out`. Carriage returns and line feeds anywhere in
// the text are skipped; everything else must be strictly canonical: alphabet characters in
// groups of four, the last group completed by one or two "=", nothing after the padding,
// and the unused low bits of the last character before the padding zero. On failure returns
// false with `err` = "illegal base64 data at input byte " + offset, where the offset (within
// `text`, counting skipped carriage returns and line feeds) is that of the first byte that
// cannot be part of any valid text with what came before it; a text that is valid so far but
// ends inside a group fails at its end, that is at `text.size()`.
bool base64Decode(std::string_view text, std::string& out, std::string& err);
