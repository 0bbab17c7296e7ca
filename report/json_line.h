#pragma once
// One line of the run's report (JSON Lines): an object of fields written in the order they
// are added, ended by a line feed. The format is described in doc/twinsel.1 (REPORT FILE):
//
//   {"event":"move","time":"2026-03-01T02:00:04.512Z","command":2,"path":"/p/a.jpg",...}
//
// Paths are byte strings that need not be UTF-8. A text field holds valid UTF-8 as it is
// (escaped as JSON asks); a text that is not valid UTF-8 is written with each invalid byte
// replaced by U+FFFD, and a field of the same name + "_b64" follows with the exact bytes in
// base64. Digests are lower-case hexadecimal, sizes and counts plain integers.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/timestamp.h"

// Appends `bytes` to `out` as a JSON string, quotes included: '"', '\\' and the control
// characters escaped (\n, \t, ... or \u00XX), valid UTF-8 copied, every byte that does not
// begin a valid UTF-8 sequence replaced by U+FFFD. Returns whether `bytes` was valid UTF-8.
bool appendJsonString(std::string& out, std::string_view bytes);

// The padded standard base64 text of `bytes`.
std::string base64Of(std::string_view bytes);

// RFC 3339 in UTC with milliseconds: "2026-03-01T02:00:04.512Z".
std::string rfc3339(Timestamp t);

class JsonLine {
 public:
  // Opens the object with "event" and "time".
  JsonLine(std::string_view event, Timestamp time);
  JsonLine& text(std::string_view name, std::string_view bytes);
  JsonLine& texts(std::string_view name, const std::vector<std::string>& list);
  JsonLine& number(std::string_view name, int64_t value);
  JsonLine& decimal(std::string_view name, double value);  // three decimals
  JsonLine& flag(std::string_view name, bool value);
  JsonLine& hex(std::string_view name, std::span<const uint8_t> bytes);
  // The whole line, closing brace and line feed included.
  std::string done() const { return line_ + "}\n"; }

 private:
  void name(std::string_view n);
  std::string line_;
};
