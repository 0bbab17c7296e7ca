/*
 * Checks the JSON line helpers against fixed expected text: string escaping and UTF-8 replacement,
 * padded base64, UTC time with milliseconds, and the field order of a whole line with a _b64 field
 * after an invalid path.
 */
#include "report/json_line.h"

#include <gtest/gtest.h>

namespace {

TEST(AppendJsonString, EscapesWhatJsonAsksAndReplacesInvalidBytes) {
  struct Case {
    std::string bytes;
    const char* want;
    bool valid;
  };
  // Each case gives the input bytes, the exact output and the validity result; the NUL case is
  // built with an explicit length, since a literal would stop at the NUL.
  const Case cases[] = {
      {"/p/a.jpg", "\"/p/a.jpg\"", true},
      {"q\"b\\s", "\"q\\\"b\\\\s\"", true},
      {"l\nt\tc\r\x01\x1f\x7f", "\"l\\nt\\tc\\r\\u0001\\u001f\\u007f\"", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7\"",
       true},
      {"bad\xff", "\"bad\xef\xbf\xbd\"", false},
      {"\xc3", "\"\xef\xbf\xbd\"", false},                     // cut short
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\"", false},     // overlong "/"
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"", false},  // a surrogate
      {std::string("nul\0x", 5), "\"nul\\u0000x\"", true},
      {"", "\"\"", true},
  };
  for (const Case& c : cases) {
    std::string out;
    // The expected text is streamed on failure to tell the cases apart.
    EXPECT_EQ(c.valid, appendJsonString(out, c.bytes)) << c.want;
    EXPECT_EQ(c.want, out);
  }
}

TEST(Base64Of, GivesThePaddedStandardText) {
  // Inputs of 0 to 4 bytes cover no input, two pads, one pad, no pad, and a second group.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"\xff\xfe\xfd", "//79"}, {"bad\xff", "YmFk/w=="}};
  for (const auto& [bytes, want] : cases) EXPECT_EQ(want, base64Of(bytes)) << want;
}

TEST(Rfc3339, IsUtcWithMilliseconds) {
  EXPECT_EQ("1970-01-01T00:00:00.000Z", rfc3339({0, 0}));
  // The nanoseconds show truncation to milliseconds.
  EXPECT_EQ("2026-03-01T02:00:04.512Z", rfc3339({1772330404, 512'999'999}));
}

TEST(JsonLine, WritesFieldsInOrderAndBytesOfAnInvalidPathBeside) {
  const uint8_t digest[] = {0x00, 0xab, 0xff};
  // A size of -1 checks that number writes the sign; the invalid path must bring path_b64 right
  // after path.
  const std::string line = JsonLine("move", {0, 0})
                               .number("command", 2)
                               .text("path", "/p/bad\xff")
                               .texts("dirs", {"/a", "/b"})
                               .number("size", -1)
                               .hex("digest", digest)
                               .flag("dry_run", true)
                               .decimal("seconds", 1.25)
                               .done();
  EXPECT_EQ(
      "{\"event\":\"move\",\"time\":\"1970-01-01T00:00:00.000Z\",\"command\":2,"
      "\"path\":\"/p/bad\xef\xbf\xbd\",\"path_b64\":\"L3AvYmFk/w==\",\"dirs\":[\"/a\",\"/b\"],"
      "\"size\":-1,\"digest\":\"00abff\",\"dry_run\":true,\"seconds\":1.250}\n",
      line);
}

}  // namespace
