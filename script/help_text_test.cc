/*
 * Checks the help text and the version line against the layout the program relies on. helpLines
 * cuts the text into lines at each line feed. Each test then checks one part of that list: the
 * banner, line widths and licence notice; the usage examples, each set off by blank lines; and the
 * command table, which is parsed into entries of syntax lines and compared with a fixed list.
 */
#include "script/help_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Returns the text between line feeds, without the feeds. For "a\nb\n" it gives {"a", "b"} and
// ends with start at 4, the text's size, so any text after the last line feed shows up as a
// failure.
std::vector<std::string> helpLines() {
  std::vector<std::string> lines;
  const std::string text(helpText());
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  // EXPECT rather than ASSERT, since ASSERT_* can only return from a void function and this one
  // returns the lines.
  EXPECT_EQ(text.size(), start) << "text after the last line feed";
  return lines;
}

TEST(HelpText, HasTheBannerNarrowLinesAndALicenceNotice) {
  const std::vector<std::string> lines = helpLines();
  // Besides the minimum size, this bound makes the reads of lines[0] and lines[1] below stay in
  // range.
  ASSERT_GT(lines.size(), 10u);
  EXPECT_EQ("Twinsel - Duplicate file management - v1.6.0", lines[0]);
  EXPECT_EQ("    ", lines[1]);
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 80u) << line;
    EXPECT_EQ(std::string::npos, line.find('\t')) << line;
  }
  const auto dashes = std::find(lines.begin(), lines.end(), "---");
  ASSERT_NE(lines.end(), dashes);
  // Guards the read of dashes[1] on the next line.
  ASSERT_NE(lines.end(), dashes + 1);
  EXPECT_FALSE(dashes[1].empty()) << "no licence notice after ---";
  std::string notice;
  // The notice lines are joined with spaces, so the phrase is still found when it wraps onto a
  // second line.
  for (auto it = dashes + 1; it != lines.end(); ++it) notice += *it + " ";
  EXPECT_NE(std::string::npos, notice.find("MIT licence in the file LICENSE")) << notice;
}

TEST(HelpText, VersionLineIsTheProgramNameAndTheBannersVersion) {
  EXPECT_EQ("twinsel 1.6.0\n", versionLine());
}

TEST(HelpText, ShowsEveryExampleIndentedAndSetOff) {
  const std::vector<std::string> lines = helpLines();
  const char* examples[] = {
      "twinsel scancleanup MyDirectory",
      "twinsel scan Dir1 scan Dir2 cleanup Dir3",
      "twinsel scan Dir1 scan Dir2 scancleanup Dir3",
      "twinsel scan Dir1 save dir1-files.tsd",
      "twinsel load dir1-files.tsd scan Dir2 scancleanup Dir3",
      "twinsel include A exclude B onlybefore 2d onlyafter 3d scancleanup Dir1",
      "twinsel scancleanup Dir4",
      "twinsel load backed.tsd scancopynew ~ /mnt/external_hdd save backed.tsd",
      "twinsel catalog /mnt/backup/home.db restore ~ /tmp/home-back",
  };
  for (const char* example : examples) {
    // An example must stand alone on its line, indented by four spaces, with a blank line directly
    // above and below it.
    const auto it = std::find(lines.begin(), lines.end(), std::string("    ") + example);
    ASSERT_NE(lines.end(), it) << example;
    EXPECT_EQ("", it[-1]) << example;
    EXPECT_EQ("", it[1]) << example;
  }
  const std::string text(helpText());
  // These phrases are searched in the whole text, since they need not be alone on a line.
  for (const char* phrase : {"Dir4-Twinsel-duplicates/subdir/filename.ext", "\"[?]\"",
                             "twinsel scancleanup dir1 and dir2 and dir3"}) {
    EXPECT_NE(std::string::npos, text.find(phrase)) << phrase;
  }
}

// Entries: syntax indented by four spaces, description from column 34 on the same line
// and on the lines below, blank lines between entries.
TEST(HelpText, ListsEveryCommandInColumns) {
  const std::vector<std::string> lines = helpLines();
  auto it = std::find(lines.begin(), lines.end(), "The available commands are:");
  ASSERT_NE(lines.end(), it);
  // The heading must be followed by exactly one blank line before the first entry.
  ASSERT_EQ("", *++it);
  ++it;
  // Column 34 is index 33, so 33 spaces mark a line that holds only description.
  const std::string descriptionIndent(33, ' ');
  std::vector<std::vector<std::string>> entries(1);
  bool inDescription = false;  // syntax lines come first in an entry
  // The table ends at the first line that is neither blank nor indented by four spaces.
  for (; it != lines.end() && (it->empty() || it->starts_with("    ")); ++it) {
    const std::string& line = *it;
    // A blank line closes the current entry and opens an empty one; if the table ends with a blank
    // line, the empty entry left over is dropped after the loop.
    if (line.empty()) {
      entries.emplace_back();
      inDescription = false;
      continue;
    }
    ASSERT_GT(line.size(), 33u) << "no description: " << line;
    EXPECT_NE(' ', line[33]) << "description not in column 34: " << line;
    EXPECT_EQ(' ', line[32]) << line;
    if (line.starts_with(descriptionIndent)) {
      inDescription = true;
      continue;
    }
    EXPECT_FALSE(inDescription) << "syntax below a description line: " << line;
    EXPECT_NE(' ', line[4]) << "syntax not indented by four: " << line;
    // The syntax is the 29 characters from index 4 up to the space at index 32, with trailing
    // spaces removed, so "    reset" padded to column 34 gives "reset".
    const std::string syntax = line.substr(4, 29);
    entries.back().push_back(syntax.substr(0, syntax.find_last_not_of(' ') + 1));
  }
  if (entries.back().empty()) entries.pop_back();
  // An entry lists several syntax lines when they share one description, as "keep shallow" and
  // "keep deep" do.
  const std::vector<std::vector<std::string>> want = {
      {"scan \"directory\""},
      {"cleanup \"directory\""},
      {"copynew \"dir1\" \"dir2\""},
      {"scancleanup \"directory\""},
      {"scancopynew \"dir1\" \"dir2\""},
      {"copyallnew \"dir1\" \"dir2\""},
      {"scancopyallnew \"dir1\" \"dir2\""},
      {"save \"savefile.tsd\""},
      {"load \"savefile.tsd\""},
      {"reset"},
      {"keep shallow", "keep deep"},
      {"ask"},
      {"wait"},
      {"threads n"},
      {"compare \"saved.tsd\"", "comparediff \"saved.tsd\"", "compareboth \"saved.tsd\"",
       "comparefileonly \"saved.tsd\"", "compareseenonly \"saved.tsd\""},
      {"include \"regex\""},
      {"exclude \"regex\""},
      {"onlybefore timestamp"},
      {"onlyafter timestamp"},
      {"noinclude"},
      {"noexclude"},
      {"dry"},
      {"nonstop"},
      {"dostop"},
      {"cache \"files.db\""},
      {"catalog \"home.db\""},
      {"restore \"dir\" \"target\""},
      {"asof timestamp"},
      {"fromrun n"},
      {"versions \"dir\""},
      {"runs"},
      {"checkcopies", "checkcopiesquick"},
      {"summary"},
      {"quiet"},
      {"report \"run.jsonl\""},
      {"and"},
  };
  EXPECT_EQ(want, entries);
}

}  // namespace
