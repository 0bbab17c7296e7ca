/*
 * Exercises the state file end to end: what writeStateFile writes and how it replaces a file
 * (modes, links, pipes, temporaries, failures), how readStateFile parses and what it reports, and
 * the save, load and compare commands. Helpers build tables in which entry i has a digest made
 * from i. Each command that may end the program runs in a child, and the test checks its exit
 * status and printed lines.
 */
#include "statefile/state_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "statefile/state_reader.h"
#include "statefile/state_writer.h"
#include "tests/unit/test_support.h"
#include "sys/sys.h"

namespace {

using test_support::namesIn;
using test_support::readFile;
using test_support::runInChild;
using test_support::TempDirTest;
using test_support::writeFile;

// Puts n in the first two bytes, low byte first, so each n from 0 to 65535 gets its own digest;
// the other bytes are fixed.
Digest digestOf(int n) {
  Digest d{};
  d[0] = static_cast<uint8_t>(n);
  d[1] = static_cast<uint8_t>(n >> 8);
  d[31] = 0xEE;
  return d;
}

// Lower-case hex of all 32 bytes of digestOf(n), as a hash appears in a saved line; hexOf(1)
// begins with 0100.
std::string hexOf(int n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digestOf(n)) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// A fixed time and root, so the tests can see that loading drops both.
FileAndDir scanned(const std::string& path, int n) {
  return FileAndDir{File{path, digestOf(n), Timestamp{1'600'000'000, 123}}, "/root"};
}

// Entry i holds path i under digestOf(i), so loaded entries can be matched back by index.
SeenTable tableOf(const std::vector<std::string>& paths) {
  SeenTable table;
  for (size_t i = 0; i < paths.size(); ++i) {
    table[digestOf(static_cast<int>(i))] = scanned(paths[i], static_cast<int>(i));
  }
  return table;
}

class StateFileTest : public TempDirTest {
 protected:
  // Calls the writer directly with the fixture's lock, so failures come back as text and do not
  // end the test process.
  bool save(const std::string& name, const SeenTable& seen, std::string& err) {
    return writeStateFile(name, seen, lock, err);
  }
  std::shared_mutex lock;
};

TEST_F(StateFileTest, SaveThenLoadGivesBackEveryPathByteForByte) {
  const std::vector<std::string> paths = {
      "/plain/a.txt", "with  spaces in it ", "line\nfeed",    "ends in cr\r",
      "\r\nboth\r",   "\xff\xfe\x80 bytes",  "rel/tab\there", std::string("nul\0in", 6)};
  const SeenTable seen = tableOf(paths);
  std::string err;
  ASSERT_TRUE(save(at("s.tsd"), seen, err)) << err;

  const std::string text = readFile(at("s.tsd"));
  // One line feed per entry shows that paths holding line feeds, carriage returns, NUL or
  // non-UTF-8 bytes are encoded, not written raw.
  EXPECT_EQ(static_cast<long>(paths.size()), std::count(text.begin(), text.end(), '\n'));
  EXPECT_NE(std::string::npos, text.find(hexOf(0) + " P /plain/a.txt\n"));
  // Spaces inside a path and at its end still use the plain P form.
  EXPECT_NE(std::string::npos, text.find(hexOf(1) + " P with  spaces in it \n"));

  SeenTable loaded;
  ASSERT_TRUE(readStateFile(at("s.tsd"), loaded, err)) << err;
  ASSERT_EQ(seen.size(), loaded.size());
  for (const auto& [digest, entry] : seen) {
    const auto it = loaded.find(digest);
    ASSERT_NE(loaded.end(), it) << testing::PrintToString(entry.file.path);
    EXPECT_EQ(entry.file.path, it->second.file.path);
    EXPECT_EQ(digest, it->second.file.key);
    // Loading keeps only the path and the hash: the root is empty and the time is the default
    // Timestamp.
    EXPECT_EQ("", it->second.root);
    EXPECT_EQ(Timestamp{}, it->second.file.modTime);
  }
}

TEST_F(StateFileTest, AnEmptyStateGivesAnEmptyNewFileWithTheDefaultMode) {
  // With mask 027 a new file gets 0666 & ~027 = 0640; the mask is restored before any assertion
  // can return early.
  const mode_t mask = umask(027);
  std::string err;
  const bool saved = save(at("empty.tsd"), SeenTable{}, err);
  umask(mask);
  ASSERT_TRUE(saved) << err;
  struct stat st;
  ASSERT_EQ(0, stat(at("empty.tsd").c_str(), &st));
  EXPECT_EQ(0, st.st_size);
  EXPECT_EQ(0640u, st.st_mode & 07777);
  SeenTable loaded;
  EXPECT_TRUE(readStateFile(at("empty.tsd"), loaded, err)) << err;
  EXPECT_TRUE(loaded.empty());
  // Only the target is in the folder, so no temporary file is left behind.
  EXPECT_EQ(std::vector<std::string>{"empty.tsd"}, namesIn(dir));
}

TEST_F(StateFileTest, ReplacesAnOldFileKeepingItsModeAndLeavesNothingElse) {
  writeFile(at("s.tsd"), "old contents\n");
  chmod(at("s.tsd").c_str(), 0604);
  std::string err;
  ASSERT_TRUE(save(at("s.tsd"), tableOf({"/new"}), err)) << err;
  EXPECT_EQ(hexOf(0) + " P /new\n", readFile(at("s.tsd")));
  struct stat st;
  ASSERT_EQ(0, stat(at("s.tsd").c_str(), &st));
  // The replaced file keeps its old mode 0604, and its old contents are gone entirely.
  EXPECT_EQ(0604u, st.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>{"s.tsd"}, namesIn(dir));
}

TEST_F(StateFileTest, WritesThroughASymbolicLink) {
  mkdir(at("real").c_str(), 0755);
  writeFile(at("real/s.tsd"), "old\n");
  ASSERT_EQ(0, symlink("real/s.tsd", at("link.tsd").c_str()));
  std::string err;
  ASSERT_TRUE(save(at("link.tsd"), tableOf({"/x"}), err)) << err;
  struct stat st;
  ASSERT_EQ(0, lstat(at("link.tsd").c_str(), &st));
  // The link is still a link, and only the target's folder holds the new file.
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(hexOf(0) + " P /x\n", readFile(at("real/s.tsd")));
  EXPECT_EQ(std::vector<std::string>{"s.tsd"}, namesIn(at("real")));
}

// A save through a link that leads nowhere yet creates the file it leads to, as opening
// the name would; the link stays. A name as long as names can be takes no longer one.
TEST_F(StateFileTest, KeepsADanglingLinkAndTakesTheLongestName) {
  mkdir(at("real").c_str(), 0755);
  ASSERT_EQ(0, symlink("real/s.tsd", at("link.tsd").c_str()));
  const std::string longest(255, 'n');
  for (const std::string& name : {at("link.tsd"), at(longest)}) {
    std::string err;
    EXPECT_TRUE(save(name, tableOf({"/x"}), err)) << err;
  }
  struct stat st;
  ASSERT_EQ(0, lstat(at("link.tsd").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(hexOf(0) + " P /x\n", readFile(at("real/s.tsd")));
  EXPECT_EQ(hexOf(0) + " P /x\n", readFile(at(longest)));
  // Nothing else appears in either folder, so neither save left a temporary file.
  EXPECT_EQ((std::vector<std::string>{"link.tsd", longest, "real"}), namesIn(dir));
  EXPECT_EQ(std::vector<std::string>{"s.tsd"}, namesIn(at("real")));
}

TEST_F(StateFileTest, WritesIntoAnExistingPipeInsteadOfReplacingIt) {
  ASSERT_EQ(0, mkfifo(at("pipe").c_str(), 0600));
  // Our reading end lets the save open the pipe without waiting.
  const int reader = open(at("pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string err;
  ASSERT_TRUE(save(at("pipe"), tableOf({"/p"}), err)) << err;
  char buffer[200];
  // One line is 64 hex digits plus " P /p" and a line feed, 70 bytes, so the 200-byte buffer takes
  // it in one read; a failed read gives n = -1, which counts as nothing read.
  const ssize_t n = read(reader, buffer, sizeof buffer);
  close(reader);
  EXPECT_EQ(hexOf(0) + " P /p\n", std::string(buffer, n > 0 ? n : 0));
  struct stat st;
  ASSERT_EQ(0, lstat(at("pipe").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StateFileTest, RefusesWhatCannotBeCreatedNamingThePathAsGiven) {
  struct Case {
    std::string name;
    std::string err;
  };
  // A missing folder and a directory both fail before anything is created, and both messages name
  // the path as passed in.
  const Case cases[] = {
      {at("missing/s.tsd"), "open " + at("missing/s.tsd") + ": no such file or directory"},
      {dir, "open " + dir + ": is a directory"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(save(c.name, tableOf({"/x"}), err)) << c.name;
    EXPECT_EQ(c.err, err);
  }
  EXPECT_TRUE(namesIn(dir).empty());
}

TEST_F(StateFileTest, AFailedSaveKeepsTheOldFileAndRemovesItsTemporary) {
  writeFile(at("s.tsd"), "old contents\n");
  std::vector<std::string> paths;
  // Each line is about 95 bytes (64 hex digits, " P ", a path of about 27 bytes and a line feed),
  // so 200 lines come to about 19,000 bytes, well past the 2000-byte file size limit set below.
  for (int i = 0; i < 200; ++i) paths.push_back("/some/longer/path/number/" + std::to_string(i));
  const auto seen = std::make_shared<SeenTable>(tableOf(paths));
  const test_support::ChildResult r = runInChild([&] {
    // Going over RLIMIT_FSIZE raises SIGXFSZ, which by default ends the process; the write has to
    // fail with an error for the message below to be printed.
    ignoreFatalSignals();
    const rlimit limit{2000, 2000};
    setrlimit(RLIMIT_FSIZE, &limit);
    saveToFile(at("s.tsd"), seen, lock, false, [] { mPrint("finished"); });
  });
  // Exit status 100 with no "finished" line shows that the fatal path ends the child before the
  // finisher runs.
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(std::vector<std::string>{"Failed to save known files. write " + at("s.tsd") +
                                     ": file too large"},
            r.lines);
  // The rename never happened, so the old file stays, and the temporary file was removed.
  EXPECT_EQ("old contents\n", readFile(at("s.tsd")));
  EXPECT_EQ(std::vector<std::string>{"s.tsd"}, namesIn(dir));
}

TEST_F(StateFileTest, SaveInDryRunTouchesNothing) {
  writeFile(at("s.tsd"), "old contents\n");
  const auto seen = std::make_shared<SeenTable>(tableOf({"/x"}));
  const test_support::ChildResult r =
      runInChild([&] { saveToFile(at("s.tsd"), seen, lock, true, [] { mPrint("finished"); }); });
  // A dry run exits normally, still calls the finisher, and leaves the file alone.
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((std::vector<std::string>{"Will not really save a file because dry-run is enabled.",
                                      "finished"}),
            r.lines);
  EXPECT_EQ("old contents\n", readFile(at("s.tsd")));
}

TEST_F(StateFileTest, ReadingStopsAtTheFirstProblemWithItsMessage) {
  const std::string good = hexOf(1) + " P /good\n";
  struct Case {
    std::string contents;  // empty: do not create the file
    std::string err;       // after the name
  };
  // A blank line anywhere is malformed; 65536 bytes is one past the longest allowed line; dropping
  // two hex digits leaves a 62-digit hash; and %%%% is not base64.
  const Case cases[] = {
      {good + "\n", " contains a malformed line."},
      {good + hexOf(2) + " P /x\n\n", " contains a malformed line."},
      {good + std::string(65536, 'a') + "\n" + good, " contains a line longer than 65535 bytes."},
      {good + hexOf(2).substr(2) + " P /x\n", " contains a malformed hash."},
      {good + hexOf(2) + " E %%%%\n",
       " contains a malformed filename. "
       "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    writeFile(at("bad.tsd"), c.contents);
    SeenTable out;
    std::string err;
    EXPECT_FALSE(readStateFile(at("bad.tsd"), out, err)) << c.err;
    EXPECT_EQ(at("bad.tsd") + c.err, err);
  }
  SeenTable out;
  std::string err;
  // A missing file fails at the stat, and the system's text follows the name.
  EXPECT_FALSE(readStateFile(at("missing.tsd"), out, err));
  EXPECT_EQ("Cannot stat " + at("missing.tsd") + ": stat " + at("missing.tsd") +
                ": no such file or directory",
            err);
  EXPECT_FALSE(readStateFile(dir, out, err));
  EXPECT_EQ(dir + " is a directory when it should be a file.", err);
}

// A file cut short anywhere either loads the lines it still holds or is refused with one of
// the loading messages.
TEST_F(StateFileTest, AFileCutAnywhereLoadsOrFailsCleanly) {
  std::string err;
  ASSERT_TRUE(save(at("whole.tsd"), tableOf({"/a b", "line\nfeed", "/c"}), err)) << err;
  const std::string whole = readFile(at("whole.tsd"));
  // Every prefix length from 0 up to one byte short of the whole file is tried. Length 0 is an
  // empty file, which loads as an empty table. A cut inside a plain path can still load, because a
  // last line needs no line feed.
  for (size_t length = 0; length < whole.size(); ++length) {
    const std::string cut = at("cut" + std::to_string(length));
    writeFile(cut, whole.substr(0, length));
    SeenTable out;
    if (readStateFile(cut, out, err)) {
      EXPECT_LE(out.size(), 3u);
      continue;
    }
    EXPECT_TRUE(err.starts_with(cut + " contains a malformed ")) << length << ": " << err;
  }
}

TEST_F(StateFileTest, LoadMergesWithExistingEntriesWinning) {
  // CRLF lines, upper-case hex, a hash listed twice and a last line without a line feed.
  std::string upper = hexOf(3);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  writeFile(at("s.tsd"), hexOf(1) + " P /file/one\r\n" + hexOf(2) + " P /file/two-early\r\n" +
                             hexOf(2) + " P /file/two-late\n" + upper + " P /file/three");
  const auto seen = std::make_shared<SeenTable>();
  (*seen)[digestOf(1)] = scanned("/seen/one", 1);
  int finished = 0;
  loadFromFile(
      at("s.tsd"), seen, [&] { ++finished; }, lock);
  EXPECT_EQ(1, finished);
  ASSERT_EQ(3u, seen->size());
  EXPECT_EQ("/seen/one", seen->at(digestOf(1)).file.path);
  EXPECT_EQ("/root", seen->at(digestOf(1)).root);
  // Within the file, the later line for hash 2 replaces the earlier one, and the loaded entry has
  // an empty root.
  EXPECT_EQ("/file/two-late", seen->at(digestOf(2)).file.path);
  EXPECT_EQ("", seen->at(digestOf(2)).root);
  EXPECT_EQ("/file/three", seen->at(digestOf(3)).file.path);
}

TEST_F(StateFileTest, ABadFileIsFatalAndSkipsTheFinisher) {
  writeFile(at("s.tsd"), hexOf(1) + " P /good\nnot a line\n");
  const auto seen = std::make_shared<SeenTable>();
  const test_support::ChildResult r = runInChild([&] {
    loadFromFile(
        at("s.tsd"), seen, [] { mPrint("finished"); }, lock);
  });
  EXPECT_EQ(100, r.status);
  // The second line fails on its hash first, and no "finished" follows, so the finisher is never
  // reached.
  EXPECT_EQ(std::vector<std::string>{at("s.tsd") + " contains a malformed hash."}, r.lines);
}

TEST_F(StateFileTest, CompareMatchesByContentAndPrintsTheChosenGroupsInOrder) {
  writeFile(at("s.tsd"), hexOf(2) + " P /file/both\n" + hexOf(3) + " P /file/only\n");
  const auto seen = std::make_shared<SeenTable>();
  (*seen)[digestOf(1)] = scanned("/seen/only", 1);
  (*seen)[digestOf(2)] = scanned("/seen/both", 2);
  const std::string name = at("s.tsd");
  const std::string seenOnly = "File /seen/only was seen but was not mentioned in " + name + ".";
  const std::string fileOnly = "File /file/only was not seen but was mentioned in " + name + ".";
  // Matching is by digest: digest 2 has one path in the file and another in the table, and the
  // line names both.
  const std::string both = "File /file/both mentioned in " + name + " was seen as /seen/both.";
  struct Case {
    bool showBoth, showFileOnly, showSeenOnly;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {true, true, true, {seenOnly, fileOnly, both, "finished"}},  // compare
      {false, true, true, {seenOnly, fileOnly, "finished"}},       // comparediff
      {true, false, false, {both, "finished"}},                    // compareboth
      {false, true, false, {fileOnly, "finished"}},                // comparefileonly
      {false, false, true, {seenOnly, "finished"}},                // compareseenonly
  };
  for (const Case& c : cases) {
    // Each case runs in its own child so that its printed lines are collected separately.
    const test_support::ChildResult r = runInChild([&] {
      compareWithFile(
          name, seen, [] { mPrint("finished"); }, lock, c.showBoth, c.showFileOnly, c.showSeenOnly);
    });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(c.want, r.lines);
  }
  // Comparing leaves the shared table unchanged.
  EXPECT_EQ(2u, seen->size());
}

}  // namespace
