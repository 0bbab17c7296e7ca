/*
 * Builds the report's JSON lines. appendJsonString escapes a byte string, measuring multi-byte
 * sequences with utf8SequenceAt and reporting whether all of them were valid. JsonLine's field
 * methods use it, and when it fails they add a base64 field from base64Of. The constructor writes
 * event and time, name puts a comma before each later field, and done closes the object, so fields
 * appear in call order.
 */
#include "report/json_line.h"

#include <cstdio>
#include <ctime>

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 where none begins there:
// no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceAt(std::string_view s) {
  // s must not be empty: b(0) is read without a check, and later bytes are read only after the
  // size test below.
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  // Some lead bytes narrow the second byte's range. After 0xe0 and 0xf0 the low end rises, which
  // rules out overlong forms; after 0xed and 0xf4 the high end drops, which rules out surrogates
  // and values past U+10FFFF. The lead bytes 0xc0, 0xc1 and 0xf5 and up, and continuation bytes,
  // return 0.
  uint8_t low = 0x80, high = 0xbf;  // the range of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) low = 0xa0;
    if (c == 0xed) high = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) low = 0x90;
    if (c == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < low || b(1) > high) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

bool appendJsonString(std::string& out, std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  bool valid = true;
  out.push_back('"');
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<uint8_t>(bytes[i]);
    if (c >= 0x80) {
      const size_t n = utf8SequenceAt(bytes.substr(i));
      if (n == 0) {
        out.append("\xef\xbf\xbd");  // U+FFFD
        valid = false;
        // Only one byte is skipped, so each bad byte gets its own replacement: the three bytes of
        // a surrogate become three replacements, since the bytes after the first begin no
        // sequence.
        ++i;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\u00");
          out.push_back(digits[c >> 4]);
          out.push_back(digits[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
  return valid;
}

std::string base64Of(std::string_view bytes) {
  static const char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) {
      v = (v << 8) | (k < n ? static_cast<uint8_t>(bytes[i + k]) : 0);
    }
    for (size_t k = 0; k < 4; ++k) {
      // A group of n bytes gives n+1 characters and is then padded to four: "f" gives two
      // characters and "==".
      out.push_back(k <= n ? alphabet[(v >> (18 - 6 * k)) & 63] : '=');
    }
  }
  return out;
}

std::string rfc3339(Timestamp t) {
  const time_t seconds = static_cast<time_t>(t.sec);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(t.nsec / 1'000'000));
  return buffer;
}

JsonLine::JsonLine(std::string_view event, Timestamp time) {
  line_ = "{\"event\":";
  appendJsonString(line_, event);
  line_ += ",\"time\":\"" + rfc3339(time) + "\"";
}

void JsonLine::name(std::string_view n) {
  line_.push_back(',');
  appendJsonString(line_, n);
  line_.push_back(':');
}

JsonLine& JsonLine::text(std::string_view n, std::string_view bytes) {
  name(n);
  if (!appendJsonString(line_, bytes)) {
    // The replaced text stays under n, and the exact bytes follow as a second field.
    name(std::string(n) + "_b64");
    line_ += "\"" + base64Of(bytes) + "\"";
  }
  return *this;
}

JsonLine& JsonLine::texts(std::string_view n, const std::vector<std::string>& list) {
  name(n);
  bool valid = true;
  line_.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) line_.push_back(',');
    // The append comes first so that it runs for every element, even after one fails; one invalid
    // element puts the whole list again, in base64, under n_b64.
    valid = appendJsonString(line_, list[i]) && valid;
  }
  line_.push_back(']');
  if (valid) return *this;
  name(std::string(n) + "_b64");
  line_.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) line_.push_back(',');
    line_ += "\"" + base64Of(list[i]) + "\"";
  }
  line_.push_back(']');
  return *this;
}

JsonLine& JsonLine::number(std::string_view n, int64_t value) {
  name(n);
  line_ += std::to_string(value);
  return *this;
}

JsonLine& JsonLine::decimal(std::string_view n, double value) {
  name(n);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.3f", value);
  line_ += buffer;
  return *this;
}

JsonLine& JsonLine::flag(std::string_view n, bool value) {
  name(n);
  line_ += value ? "true" : "false";
  return *this;
}

JsonLine& JsonLine::hex(std::string_view n, std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  name(n);
  line_.push_back('"');
  for (uint8_t b : bytes) {
    line_.push_back(digits[b >> 4]);
    line_.push_back(digits[b & 15]);
  }
  line_.push_back('"');
  return *this;
}
