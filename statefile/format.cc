#include "statefile/format.h"

#include "statefile/base64.h"
#include "statefile/hex.h"

namespace {

// A line feed would end the line early, and a final carriage return would read as part of
// a CRLF line end.
bool needsEncodedForm(std::string_view path) {
  return path.find('\n') != std::string_view::npos || (!path.empty() && path.back() == '\r');
}

}  // namespace

std::string dynBase64Enc(std::string_view path) {
  if (needsEncodedForm(path)) return "E " + base64Encode(path);
  std::string field = "P ";
  field += path;
  return field;
}

bool dynBase64Dec(std::string_view field, std::string& path, std::string& err) {
  if (field.size() < 3) {
    err = "malformed dynBase64 string";
    return false;
  }
  if (field[0] != 'E') {
    path.assign(field.substr(2));
    return true;
  }
  if (!base64Decode(field.substr(2), path, err)) return false;
  // Encoded text of line breaks alone decodes to nothing. A path has at least one byte, and
  // an empty one would be saved as a line that no load accepts.
  if (path.empty()) {
    err = "malformed dynBase64 string";
    return false;
  }
  return true;
}

void appendStateLine(std::string& out, const File& file) {
  appendHex(out, file.key);
  out += ' ';
  if (needsEncodedForm(file.path)) {
    out += dynBase64Enc(file.path);
  } else {
    out += "P ";  // the common case, without a field of its own first
    out += file.path;
  }
  out += '\n';
}

bool parseStateLine(std::string_view line, std::string_view name, File& out, std::string& err) {
  const size_t space = line.find(' ');
  if (space == std::string_view::npos) {
    err = std::string(name) + " contains a malformed line.";
    return false;
  }
  if (!hexDecode(line.substr(0, space), out.key)) {
    err = std::string(name) + " contains a malformed hash.";
    return false;
  }
  std::string fieldErr;
  if (!dynBase64Dec(line.substr(space + 1), out.path, fieldErr)) {
    err = std::string(name) + " contains a malformed filename. " + fieldErr;
    return false;
  }
  out.modTime = Timestamp{};
  return true;
}
