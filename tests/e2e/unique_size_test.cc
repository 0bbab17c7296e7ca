// A script that neither saves, loads, compares nor copies leaves files of a unique size
// unread; its moves, kept copies and messages must be exactly those of the same script with
// a save at the end, which hashes every file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

struct Tree {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // relative path, contents
  std::vector<std::string> script;  // relative roots are taken below the test's directory
};

// The output of `script` with "save" added, less the lines of the save (in dry-run mode it
// writes nothing, but its presence still has every file hashed).
Lines withoutSaveLines(const RunResult& r, const std::string& stateFile) {
  Lines out;
  for (const std::string& line : r.lines) {
    if (line == "Saving state to file " + stateFile + "..." ||
        line == "Finishing saving state to " + stateFile + "." ||
        line == "Will not really save a file because dry-run is enabled.") {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

class UniqueSizes : public EndToEnd {
 protected:
  // Runs `script` and `script` + save, both in dry-run mode with one worker from the test's
  // directory, and expects the same lines. Returns the lines of the first run.
  Lines expectSameOutcome(const Tree& t, const RunOptions& options = {}) {
    Lines args = {"threads", "1", "dry"};
    args.insert(args.end(), t.script.begin(), t.script.end());
    RunOptions o = options;
    o.cwd = root;
    const RunResult plain = runBinary(args, o);
    const std::string state = at("state-" + std::string(t.name) + ".tsd");
    Lines saving = args;
    saving.push_back("save");
    saving.push_back(state);
    const RunResult full = runBinary(saving, o);
    EXPECT_EQ(0, plain.status) << t.name << "\n" << plain.out;
    EXPECT_EQ(0, full.status) << t.name << "\n" << full.out;
    EXPECT_EQ(withoutSaveLines(full, state), plain.lines) << t.name;
    return plain.lines;
  }

  void make(const Tree& t) {
    for (const auto& [rel, contents] : t.files) writeFile(at(rel), contents);
  }

  // Real moves: the same tree (files at relative paths with contents) twice, one under "one"
  // cleaned by the script alone and one under "two" by the script with a save. Both must
  // print the same lines, save for the save's, and leave the same trees. Returns the lines.
  Lines expectSameMoves(const std::vector<std::pair<std::string, std::string>>& files,
                        const Lines& script, bool settle) {
    for (const char* side : {"one", "two"}) {
      for (const auto& [rel, contents] : files) {
        writeFile(at(std::string(side) + "/" + rel), contents);
      }
    }
    if (settle) ::sleep(3);
    RunOptions one, two;
    one.cwd = at("one");
    two.cwd = at("two");
    const RunResult plain = runBinary(script, one);
    Lines saving = script;
    saving.insert(saving.end(), {"save", at("s.tsd")});
    const RunResult full = runBinary(saving, two);
    EXPECT_EQ(0, plain.status) << plain.out;
    EXPECT_EQ(0, full.status) << full.out;
    Lines want;
    for (std::string line : withoutSaveLines(full, at("s.tsd"))) {
      for (size_t pos; (pos = line.find("/two/")) != std::string::npos;) {
        line.replace(pos, 5, "/one/");
      }
      want.push_back(line);
    }
    EXPECT_EQ(want, plain.lines);
    EXPECT_EQ(listTree(at("two")), listTree(at("one")));
    return plain.lines;
  }
};

int movesIn(const Lines& lines) {
  int n = 0;
  for (const std::string& line : lines) n += line.find(" is the same as ") != std::string::npos;
  return n;
}

// Twelve pairs of files of 15,000 bytes and more, of a size each, all in directory N.
std::vector<std::pair<std::string, std::string>> roundPairs() {
  std::vector<std::pair<std::string, std::string>> files;
  for (int k = 0; k < 12; ++k) {
    const std::string bytes(15000 + k, static_cast<char>('a' + k));
    files.emplace_back("N/p" + std::to_string(k) + "a", bytes);
    files.emplace_back("N/p" + std::to_string(k) + "b", k % 2 == 0 ? bytes : bytes.substr(1) + "!");
  }
  return files;
}

// Trees with unique and shared sizes, empty files, several and overlapping roots, filters
// and several commands.
std::vector<Tree> outcomeTrees() {
  const std::string seven(7, 's');
  return {
      // Every size unique: nothing to move.
      {"unique", {{"U/a", "1"}, {"U/b", "22"}, {"U/sub/c", "333"}}, {"scancleanup", "U"}},
      // Same sizes, some with the same content, some not; a unique one between them.
      {"shared",
       {{"S/a", "same"}, {"S/b", "diff"}, {"S/deep/er/c", "same"}, {"S/d", "odd-size"},
        {"S/e", "diff"}},
       {"scancleanup", "S"}},
      // Empty files are duplicates of each other, and one empty file alone is not.
      {"empty", {{"E/x/e1", ""}, {"E/e2", ""}, {"E/e3", ""}, {"E/f", "ff"}},
       {"scancleanup", "E"}},
      {"lone-empty", {{"L/e", ""}, {"L/f", "ff"}}, {"scancleanup", "L"}},
      // Several roots: a copy in the second root of a file in the first, and a size that
      // occurs once in each root but twice in the run.
      {"roots",
       {{"R1/a", "content"}, {"R1/s", "12345"}, {"R2/sub/a", "content"}, {"R2/t", "abcde"},
        {"R2/u", "unique-in-run"}},
       {"scancleanup", "R1", "and", "R2"}},
      // Overlapping roots: files below both are met once, so a size they alone have stays
      // unique and its file is not a copy of itself.
      {"overlap",
       {{"O/a", "aa"}, {"O/sub/b", "bbb"}, {"O/sub/c", "aa"}, {"O/sub/deep/d", "dddd"}},
       {"scancleanup", "O", "and", "O/sub", "and", "O"}},
      // A filter leaves out the only other file of a size.
      {"filters",
       {{"F/keep.txt", "same"}, {"F/skip.dat", "same"}, {"F/two.txt", "pair"},
        {"F/three.txt", "pair"}},
       {"include", "\\.txt$", "scancleanup", "F", "exclude", "three", "scancleanup", "F"}},
      // A file met by two commands is counted twice: the scan's entry decides the cleanup,
      // so every file of A is moved, the one of a unique size too.
      {"twice", {{"A/only", seven}, {"A/x", "xx"}, {"A/y", "xx"}}, {"scan", "A", "cleanup", "A"}},
      {"twice-scancleanup", {{"T/only", seven}}, {"scan", "T", "scancleanup", "T"}},
      // Pairs of one size: equal ones are copies, different ones are not, across commands
      // and roots too; a size met three times is hashed.
      {"pairs",
       {{"V/a", "twin-one"}, {"V/sub/b", "twin-one"}, {"V/c", "differ-1x"},
        {"X/d", "differ-2x"}, {"W/e", "triple"}, {"W/f", "triple"}, {"W/g", "trip-e"}},
       {"scan", "W", "scancleanup", "V", "and", "X", "cleanup", "W"}},
      // One size, many files: the first bytes tell some apart, the rest are compared or
      // hashed.
      {"heads",
       {{"H/a", "same-start-1"}, {"H/b", "same-start-1"}, {"H/c", "same-start-2"},
        {"H/d", "other-start1"}, {"H/e", "other-start1"}, {"H/f", "other-start1"},
        {"H/g", "alone-start!"}},
       {"scancleanup", "H"}},
      // Longer files of one size whose first bytes agree: only their whole bytes tell them
      // apart.
      {"long-heads",
       {{"G/a", std::string(4096, 'h') + "tail-1"}, {"G/b", std::string(4096, 'h') + "tail-2"},
        {"G/sub/c", std::string(4096, 'h') + "tail-1"}, {"G/d", std::string(4096, 'h') + "tail-1"},
        {"G/e", std::string(4096, 'h') + "tail-2"}},
       {"scancleanup", "G"}},
      // More pairs in one directory than one read through the ring has room for: they are
      // compared in rounds, half of them equal, half differing in their last byte.
      {"rounds", roundPairs(), {"scancleanup", "N"}},
      // A scan, then a cleanup of another tree; reset between commands.
      {"scan-then-cleanup",
       {{"P/a", "one"}, {"P/b", "twotwo"}, {"Q/a", "one"}, {"Q/c", "uniq-size"},
        {"Q/d", "twotwo"}},
       {"scan", "P", "cleanup", "Q", "reset", "scancleanup", "Q"}},
  };
}

// The moves each of outcomeTrees() must show: the outcome is not empty where the trees
// have duplicates, so the comparison means something.
constexpr int outcomeMoves[] = {0, 2, 2, 0, 1, 1, 3, 3, 1, 4, 3, 3, 6, 2};

TEST_F(UniqueSizes, MovesAndMessagesAreThoseOfAScriptThatHashesEverything) {
  const std::vector<Tree> trees = outcomeTrees();
  for (const Tree& t : trees) make(t);
  // Once more when the files have stopped changing: what a comparison or a hash found is
  // then taken over by the other files' visits, which must change nothing either.
  for (const bool settled : {false, true}) {
    if (settled) ::sleep(3);
    int i = 0;
    for (const Tree& t : trees) {
      const Lines lines = expectSameOutcome(t);
      EXPECT_EQ(outcomeMoves[i++], movesIn(lines)) << t.name << (settled ? " settled" : "") << "\n"
                                                   << ::testing::PrintToString(lines);
    }
  }
}

// Where the system refuses io_uring, the count reads the first bytes of each file one call
// at a time, to the same outcome.
TEST_F(UniqueSizes, WithoutIoUringTheOutcomeIsTheSame) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const std::vector<Tree> trees = outcomeTrees();
  for (const Tree& t : trees) make(t);
  const std::string trace = at("ring.txt");
  RunOptions refused;
  // Appended to by every run: the runs with a save start no count and ask for no ring.
  refused.prefix = {"strace", "-f", "-qq", "-A", "-o", trace, "-e", "trace=io_uring_setup",
                    "-e", "inject=io_uring_setup:error=ENOSYS"};
  int i = 0;
  for (const Tree& t : trees) {
    const Lines lines = expectSameOutcome(t, refused);
    EXPECT_EQ(outcomeMoves[i++], movesIn(lines)) << t.name << "\n"
                                                 << ::testing::PrintToString(lines);
  }
  // Each run without a save has a count (or more), whose two readers each asked for a ring
  // in vain.
  const std::string refusals = readFile(trace);
  size_t n = 0;
  for (size_t at = 0; (at = refusals.find("(INJECTED)", at)) != std::string::npos; ++at) ++n;
  EXPECT_GE(n, 2 * trees.size()) << refusals;
}

// The second command walks the duplicates tree that the first one fills, so it meets a
// moved file where the count never saw it; it must be moved again exactly as when every
// file is hashed.
TEST_F(UniqueSizes, FilesMovedIntoATreeThatALaterCommandWalksAreTreatedAlike) {
  const Lines lines = expectSameMoves(
      {{"P/A/x", "pair-content"}, {"P/A/sub/y", "pair-content"}, {"P/A/z", "other"},
       {"P/B/w", "other"}, {"P/B/v", "unique size"}},
      {"threads", "1", "scancleanup", "P/A", "scancleanup", "P/A-Twinsel-duplicates"},
      /*settle=*/false);
  EXPECT_EQ(2, movesIn(lines)) << ::testing::PrintToString(lines);
}

// Settled files of one size and first bytes, more than two: the others are compared with
// the first one met, A/a. The first command moves it, since A/sub/z lies deeper, and the
// second meets another copy of it, which must still be moved.
TEST_F(UniqueSizes, AGroupWhoseFirstFileIsMovedIsTreatedAlike) {
  const std::string start(4096, 'g');
  const Lines lines = expectSameMoves(
      {{"P/A/a", start + "same"}, {"P/A/sub/z", start + "same"}, {"P/A/y", start + "diff"},
       {"P/C/c", start + "same"}},
      {"threads", "1", "scancleanup", "P/A", "scancleanup", "P/C"}, /*settle=*/true);
  EXPECT_EQ(2, movesIn(lines)) << ::testing::PrintToString(lines);
}

// A file that cannot be opened is reported in the same words, whatever its size.
TEST_F(UniqueSizes, AFileThatCannotBeOpenedIsReportedAlike) {
  const Tree t = {"unreadable",
                  {{"N/alone", "1"}, {"N/pair1", "22"}, {"N/pair2", "22"}, {"N/lonely", "4444"}},
                  {"scancleanup", "N"}};
  make(t);
  setMode(at("N/alone"), 0);
  setMode(at("N/pair1"), 0);
  // The state file is written by nobody, into the test's own directory (0777).
  RunOptions nobody;
  nobody.asNobody = true;
  const Lines lines = expectSameOutcome(t, nobody);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Error while opening N/alone: open N/alone: permission denied"),
            lines.end())
      << ::testing::PrintToString(lines);
}

// A pair of settled files in one directory, the second met right after the first: the
// comparison that the first one's visit makes leaves its verdict to the second one's, which
// reads nothing more. Each file is read through once, whether the pair is compared through
// the ring or one file at a time.
TEST_F(UniqueSizes, ASettledPairInOneDirectoryIsReadOnce) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  std::string large(100000, 'x');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  const std::string small = large.substr(0, 1000);
  writeFile(at("L/a"), large);
  writeFile(at("L/b"), large);
  writeFile(at("S/a"), small);
  writeFile(at("S/b"), small);
  ::sleep(3);
  for (const char* d : {"L", "S"}) {
    const std::string trace = at(std::string(d) + "-trace.txt");
    RunOptions traced;
    traced.prefix = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=read,pread64,io_uring_enter"};
    const RunResult r = runBinary({"threads", "1", "dry", "scancleanup", at(d)}, traced);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(1, movesIn(r.lines)) << r.out;
    // Reads of a whole file, however they go to the system: one call for each file, or
    // a ring call that reads both.
    const std::string calls = readFile(trace);
    const std::string whole = " = " + std::to_string(d[0] == 'L' ? large.size() : small.size());
    int wholeReads = 0, ringCalls = 0;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
      if (line.ends_with(whole) && line.find("read") != std::string::npos) ++wholeReads;
      if (line.find("io_uring_enter") != std::string::npos) ++ringCalls;
    }
    // Small files go through the ring where the system has one.
    EXPECT_EQ(d[0] == 'L' || ringCalls == 0 ? 2 : 0, wholeReads) << calls;
  }
}

}  // namespace
