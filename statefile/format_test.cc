/*
 * Tests the state-file line format: the path field's plain and encoded forms in both directions,
 * and whole lines through appendStateLine and parseStateLine. Expected lines are built from
 * hashHex, which is the lower-case hex of sampleDigest, so both writing and reading a hash are
 * checked against one fixed text.
 */
#include "statefile/format.h"

#include <gtest/gtest.h>

namespace {

const std::string hashHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Byte i is (i % 16) × 0x11, giving 00, 11, up to ff, twice over, which is exactly hashHex.
Digest sampleDigest() {
  Digest d{};
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>((i % 16) * 0x11);
  return d;
}

// Only a line feed anywhere, or a carriage return at the end, forces the E form. A carriage return
// in the middle, tabs, repeated spaces and bytes that are not UTF-8 stay plain.
TEST(DynBase64Enc, EncodesOnlyPathsThatALineCouldNotHold) {
  struct Case {
    std::string path;
    std::string field;
  };
  const Case cases[] = {
      {"/a/b.txt", "P /a/b.txt"},
      {"with  two spaces", "P with  two spaces"},
      {"tab\there", "P tab\there"},
      {"cr\rinside", "P cr\rinside"},
      {"\xff\xfe not utf-8", "P \xff\xfe not utf-8"},
      {"a\nb", "E YQpi"},
      {"\n", "E Cg=="},
      {"ends in cr\r", "E ZW5kcyBpbiBjcg0="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.field, dynBase64Enc(c.path)) << testing::PrintToString(c.path);
    std::string path, err;
    EXPECT_TRUE(dynBase64Dec(c.field, path, err)) << c.field << ": " << err;
    EXPECT_EQ(c.path, path) << c.field;
  }
}

// Only an exact E selects base64, so a lowercase e is plain. The decoder always drops two bytes,
// so in EXYQpi the X is skipped and YQpi decodes to the three bytes a, line feed, b.
TEST(DynBase64Dec, ReadsAnyOtherMarkerAsPlainAndNeverChecksTheSecondByte) {
  struct Case {
    const char* field;
    const char* path;
  };
  const Case cases[] = {{"P x", "x"},       {"Q x", "x"},       {"PPxy", "xy"},
                        {"e YQpi", "YQpi"}, {"EXYQpi", "a\nb"}, {"P  lead", " lead"}};
  for (const Case& c : cases) {
    std::string path, err;
    EXPECT_TRUE(dynBase64Dec(c.field, path, err)) << c.field << ": " << err;
    EXPECT_EQ(c.path, path) << c.field;
  }
}

// Base64 offsets count within the encoded text after the two-byte prefix. In E YQp the group ends
// unfinished at offset 3, and in E YQ*i the star sits at offset 2. In E\r\r\r\n\r, the bytes after
// the prefix are all skipped, so they decode to nothing.
TEST(DynBase64Dec, RefusesShortFieldsAndBadBase64) {
  struct Case {
    const char* field;
    const char* err;
  };
  const Case cases[] = {{"", "malformed dynBase64 string"},
                        {"P", "malformed dynBase64 string"},
                        {"P ", "malformed dynBase64 string"},
                        {"E ", "malformed dynBase64 string"},
                        // Line breaks alone decode to no path, which a save could not write
                        // back in a form that loads.
                        {"E \r", "malformed dynBase64 string"},
                        {"E\r\r\r\n\r", "malformed dynBase64 string"},
                        {"E YQp", "illegal base64 data at input byte 3"},
                        {"E YQ*i", "illegal base64 data at input byte 2"}};
  for (const Case& c : cases) {
    std::string path, err;
    EXPECT_FALSE(dynBase64Dec(c.field, path, err)) << c.field;
    EXPECT_EQ(c.err, err) << c.field;
  }
}

TEST(AppendStateLine, WritesLowerCaseHashAndTheField) {
  std::string out;
  // The time 5, 6 is not written, since a line holds only the hash and the path.
  appendStateLine(out, File{"/x y", sampleDigest(), Timestamp{5, 6}});
  appendStateLine(out, File{"a\nb", sampleDigest(), {}});
  EXPECT_EQ(hashHex + " P /x y\n" + hashHex + " E YQpi\n", out);
}

TEST(ParseStateLine, AcceptsGoodLines) {
  struct Case {
    std::string line;
    std::string path;
  };
  std::string upper = hashHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const Case cases[] = {
      {hashHex + " P /a/b c", "/a/b c"}, {upper + " P /upper", "/upper"},
      {hashHex + " E YQpi", "a\nb"},     {hashHex + " P x", "x"},
      {hashHex + " P \t\r", "\t\r"},     {hashHex + " Z?rest", "rest"},
      {hashHex + "  P x", " x"},
  };
  for (const Case& c : cases) {
    // Starting from a non-empty path and time shows that parsing replaces both and resets the time
    // to the epoch.
    File file{"old", {}, Timestamp{9, 9}};
    std::string err;
    ASSERT_TRUE(parseStateLine(c.line, "s.tsd", file, err)) << c.line << ": " << err;
    EXPECT_EQ(c.path, file.path) << c.line;
    EXPECT_EQ(sampleDigest(), file.key) << c.line;
    EXPECT_EQ(Timestamp{}, file.modTime) << c.line;
  }
}

TEST(ParseStateLine, NamesTheProblemOfABadLine) {
  const std::string line = " contains a malformed line.";
  const std::string hash = " contains a malformed hash.";
  const std::string name = " contains a malformed filename. ";
  struct Case {
    std::string line;
    std::string err;
  };
  // The split is at the first space only. A tab leaves no space at all, and a leading space leaves
  // an empty hash. YQpi= fails at offset 4, because padding cannot begin a new group.
  const Case cases[] = {
      {"", line},
      {hashHex, line},
      {hashHex + "\tP\tx", line},
      {hashHex.substr(2) + " P x", hash},
      {hashHex + "ab P x", hash},
      {hashHex.substr(1) + " P x", hash},
      {"g" + hashHex.substr(1) + " P x", hash},
      {" " + hashHex + " P x", hash},
      {hashHex + " P ", name + "malformed dynBase64 string"},
      {hashHex + " P", name + "malformed dynBase64 string"},
      {hashHex + " E YQpi=", name + "illegal base64 data at input byte 4"},
      {hashHex + " E Y Qpi", name + "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    File file;
    std::string err;
    EXPECT_FALSE(parseStateLine(c.line, "my state.tsd", file, err)) << c.line;
    EXPECT_EQ("my state.tsd" + c.err, err) << c.line;
  }
}

}  // namespace
