/*
 * Tests LineReader by writing a file into a temporary directory and reading it back line by line.
 * Each case checks both the lines and the Result that ended the reading.
 */
#include "statefile/line_reader.h"

#include <gtest/gtest.h>

#include "tests/unit/test_support.h"
#include "sys/sys.h"

namespace {

using test_support::TempDirTest;

class LineReaderTest : public TempDirTest {
 protected:
  // Every line of a file holding `contents`, then how the reading ended.
  std::vector<std::string> linesOf(const std::string& contents, LineReader::Result& last) {
    const std::string path = at("lines");
    test_support::writeFile(path, contents);
    int fd = -1;
    std::string err;
    EXPECT_TRUE(openForReading(path, fd, err)) << err;
    LineReader reader(fd, path);
    std::vector<std::string> lines;
    std::string_view line;
    while ((last = reader.next(line, err)) == LineReader::Result::line) lines.emplace_back(line);
    // The reader does not own the descriptor, so the helper closes it once reading stops.
    closeFd(fd);
    return lines;
  }
};

TEST_F(LineReaderTest, SplitsLinesAndDropsOneCarriageReturn) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string contents;
    Lines want;
  };
  // Only one carriage return before each line feed is dropped, so a\r\r\n keeps a\r. A lone
  // carriage return at the end of the file is also dropped, leaving one empty line.
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"a\nb\r", {"a", "b"}},
      {"a\n\nb\n\n", {"a", "", "b", ""}},
      {"a\r\r\n\r\n", {"a\r", ""}},
      {"a\rb\n", {"a\rb"}},
      {"\r", {""}},
      {std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
  };
  for (const Case& c : cases) {
    LineReader::Result last;
    EXPECT_EQ(c.want, linesOf(c.contents, last)) << testing::PrintToString(c.contents);
    EXPECT_EQ(LineReader::Result::end, last) << testing::PrintToString(c.contents);
  }
}

// 65,535 is maxLineLength. The second long line is 65,534 bytes plus its carriage return, which
// counts toward the limit, and the last line has no line feed.
TEST_F(LineReaderTest, AcceptsLinesOfUpTo65535Bytes) {
  const std::string longest(65535, 'x');
  // Short lines first, so the long ones cross the buffer's refills.
  std::string contents;
  for (int i = 0; i < 5000; ++i) contents += "short line " + std::to_string(i) + "\n";
  contents += longest + "\n" + longest.substr(1) + "\r\n" + longest;
  LineReader::Result last;
  const std::vector<std::string> lines = linesOf(contents, last);
  EXPECT_EQ(LineReader::Result::end, last);
  ASSERT_EQ(5003u, lines.size());
  EXPECT_EQ("short line 4999", lines[4999]);
  EXPECT_EQ(longest, lines[5000]);
  EXPECT_EQ(longest.substr(1), lines[5001]);
  EXPECT_EQ(longest, lines[5002]);
}

// Each case yields ok before failing. In the third case, the carriage return brings the line to
// 65,536 bytes.
TEST_F(LineReaderTest, RefusesLinesOf65536BytesAfterTheGoodOnes) {
  const std::string tooLong(65536, 'x');
  const std::string cases[] = {"ok\n" + tooLong + "\nok\n", "ok\n" + tooLong,
                               "ok\n" + tooLong.substr(1) + "\r\n"};
  for (const std::string& contents : cases) {
    LineReader::Result last;
    EXPECT_EQ(std::vector<std::string>{"ok"}, linesOf(contents, last));
    EXPECT_EQ(LineReader::Result::tooLong, last);
  }
}

TEST_F(LineReaderTest, ReportsAReadErrorAsAFailure) {
  // Reading a directory fails with "is a directory" after a successful open.
  int fd = -1;
  std::string err;
  ASSERT_TRUE(openForReading(dir, fd, err)) << err;
  // The error text names the path given to the reader, not the directory actually opened.
  LineReader reader(fd, "named.tsd");
  std::string_view line;
  EXPECT_EQ(LineReader::Result::failed, reader.next(line, err));
  EXPECT_EQ("read named.tsd: is a directory", err);
  closeFd(fd);
}

}  // namespace
