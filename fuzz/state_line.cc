// Fuzzes one state-file line: the hash, the form marker and the path field in plain and
// encoded form, down to the base64 and hexadecimal codecs. Each decoder is held against a
// plain second implementation of the rules in statefile/format.h and statefile/base64.h,
// and every accepted line must read back the same after it is printed again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "statefile/base64.h"
#include "statefile/format.h"
#include "statefile/hex.h"

namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(char c) {
  const size_t at = alphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

struct Decoded {
  bool ok = false;
  std::string bytes;
  std::string err;
};

Decoded failAt(size_t offset) {
  return {false, "", "illegal base64 data at input byte " + std::to_string(offset)};
}

// Decodes group by group after setting the skipped bytes aside: a bad byte fails where it
// stands, padding leaves its unused bits zero (or fails at the character holding them),
// nothing follows padding, and an unfinished group fails at the end of the text.
Decoded referenceBase64Decode(std::string_view text) {
  std::vector<size_t> at;  // offsets of the bytes that count
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') at.push_back(i);
  }
  Decoded d;
  for (size_t g = 0; g < at.size(); g += 4) {
    int values[4] = {};
    int have = 0;
    int padding = 0;
    for (size_t k = g; k < at.size() && k < g + 4; ++k) {
      const char c = text[at[k]];
      if (c == '=') {
        if (k - g < 2) return failAt(at[k]);
        ++padding;
        continue;
      }
      if (base64Value(c) < 0 || padding > 0) return failAt(at[k]);
      values[have++] = base64Value(c);
    }
    if (g + 4 > at.size()) return failAt(text.size());
    if (have == 2 && (values[1] & 0xF) != 0) return failAt(at[g + 1]);
    if (have == 3 && (values[2] & 0x3) != 0) return failAt(at[g + 2]);
    if (padding > 0 && g + 4 < at.size()) return failAt(at[g + 4]);
    const uint32_t v = values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3];
    d.bytes += static_cast<char>(v >> 16);
    if (have >= 3) d.bytes += static_cast<char>((v >> 8) & 0xFF);
    if (have == 4) d.bytes += static_cast<char>(v & 0xFF);
  }
  d.ok = true;
  return d;
}

std::string withoutLineBreaks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

void checkBase64(std::string_view input) {
  // As encoded text: the decoder agrees with the reference, and a text it accepts is the
  // one canonical encoding of what it gives.
  Decoded got;
  got.ok = base64Decode(input, got.bytes, got.err);
  const Decoded want = referenceBase64Decode(input);
  require(got.ok == want.ok, "base64Decode accepts exactly the valid texts");
  if (!got.ok) {
    require(got.err == want.err, "base64Decode fails at the reference's offset");
    return;
  }
  require(got.bytes == want.bytes, "base64Decode gives the reference's bytes");
  require(base64Encode(got.bytes) == withoutLineBreaks(input), "a decoded text encodes back");

  // As bytes: encoded and decoded they are the same bytes.
  const std::string text = base64Encode(input);
  require(text.size() == (input.size() + 2) / 3 * 4, "base64Encode gives whole groups");
  std::string back, err;
  require(base64Decode(text, back, err) && back == input, "encoded bytes decode back");
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool referenceHexValid(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

void checkHex(std::string_view input) {
  const std::string_view text = input.substr(0, 64);
  Digest digest{};
  const bool ok = hexDecode(text, digest);
  require(ok == referenceHexValid(text), "hexDecode accepts exactly 64 hexadecimal digits");
  if (ok) {
    std::string again;
    appendHex(again, digest);
    require(again == lowerCase(text), "a decoded digest prints back in lower case");
  }
  Digest bytes{};
  for (size_t i = 0; i < bytes.size() && i < input.size(); ++i) bytes[i] = input[i];
  std::string hex;
  appendHex(hex, bytes);
  Digest back{};
  require(hexDecode(hex, back) && back == bytes, "printed digests decode back");
}

void checkPathField(std::string_view path) {
  if (path.empty()) return;  // a file's path has at least one byte
  const std::string field = dynBase64Enc(path);
  require(field.find('\n') == std::string::npos, "a path field holds no line feed");
  require(field.back() != '\r', "a path field does not end in a carriage return");
  std::string back, err;
  require(dynBase64Dec(field, back, err), "a path field decodes");
  require(back == path, "a path field decodes to the same bytes");
}

const std::string_view stateName = "s.tsd";

// The reference reading of one line: the whole message on failure.
bool referenceParse(std::string_view line, File& out, std::string& err) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    err = std::string(stateName) + " contains a malformed line.";
    return false;
  }
  if (!referenceHexValid(line.substr(0, space)) || !hexDecode(line.substr(0, space), out.key)) {
    err = std::string(stateName) + " contains a malformed hash.";
    return false;
  }
  const std::string_view field = line.substr(space + 1);
  const std::string prefix = std::string(stateName) + " contains a malformed filename. ";
  if (field.size() < 3) {
    err = prefix + "malformed dynBase64 string";
    return false;
  }
  if (field[0] != 'E') {
    out.path = field.substr(2);
    return true;
  }
  const Decoded d = referenceBase64Decode(field.substr(2));
  if (!d.ok) {
    err = prefix + d.err;
    return false;
  }
  if (d.bytes.empty()) {  // encoded text of line breaks alone: no path
    err = prefix + "malformed dynBase64 string";
    return false;
  }
  out.path = d.bytes;
  return true;
}

// A printed line as the line reader hands it back: without its line feed and without one
// carriage return before it.
std::string_view asRead(std::string_view printed) {
  require(!printed.empty() && printed.back() == '\n', "a printed line ends in a line feed");
  printed.remove_suffix(1);
  require(printed.find('\n') == std::string_view::npos, "a printed line holds one line feed");
  if (!printed.empty() && printed.back() == '\r') printed.remove_suffix(1);
  return printed;
}

void checkLine(std::string_view line) {
  File got;
  std::string err;
  const bool ok = parseStateLine(line, stateName, got, err);
  File want;
  std::string wantErr;
  require(ok == referenceParse(line, want, wantErr), "parseStateLine accepts the valid lines");
  if (!ok) {
    require(err == wantErr, "parseStateLine gives the reference's message");
    return;
  }
  require(got.key == want.key && got.path == want.path, "parseStateLine gives the entry");
  require(got.modTime == Timestamp{}, "a loaded entry has the epoch as its time");

  std::string printed;
  appendStateLine(printed, got);
  File again;
  require(parseStateLine(asRead(printed), stateName, again, err), "a printed line reads back");
  require(again.key == got.key && again.path == got.path, "a printed line gives the entry");
  std::string reprinted;
  appendStateLine(reprinted, again);
  require(reprinted == printed, "a line read back prints the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = inputOf(data, size);
  checkLine(input);
  checkPathField(input);
  checkBase64(input);
  checkHex(input);
  return 0;
}
