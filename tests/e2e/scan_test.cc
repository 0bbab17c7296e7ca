// scan on real trees: its lines, what the walk skips, and the failures it reports and
// survives.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

bool hasLine(const RunResult& r, const std::string& line) {
  return std::find(r.lines.begin(), r.lines.end(), line) != r.lines.end();
}

std::string moveLine(const std::string& file, const std::string& kept, const std::string& root) {
  return file + " is the same as " + kept + ". Moving it to " + root + "-Twinsel-duplicates" +
         file.substr(root.size()) + ".";
}

// Links, a named pipe and a dangling link are passed over without a word; opening the pipe
// would block the scan for good.
TEST_F(EndToEnd, ScanPrintsItsTwoLinesAndSkipsAllButRegularFiles) {
  writeFile(at("A/a"), "1");
  writeFile(at("A/sub/b"), "2");
  writeFile(at("outside/c"), "3");
  ASSERT_EQ(0, symlink(at("outside").c_str(), at("A/to-dir").c_str()));
  ASSERT_EQ(0, symlink(at("A/a").c_str(), at("A/to-file").c_str()));
  ASSERT_EQ(0, symlink(at("nowhere").c_str(), at("A/dangling").c_str()));
  ASSERT_EQ(0, mkfifo(at("A/pipe").c_str(), 0600));
  const RunResult r = runBinary({"scan", at("A")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"Starting the scanning of " + at("A") + "...",
                   "Finished the scanning of " + at("A") + ".", "No more commands to execute."}),
            r.lines);
}

// The lines of `r` that tell of a move, in their order.
Lines moveLines(const RunResult& r) {
  Lines out;
  for (const std::string& line : r.lines) {
    if (line.find(" is the same as ") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The paths that a state file lists, sorted.
Lines savedPaths(const std::string& stateFile) {
  Lines out;
  std::istringstream in(readFile(stateFile));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 67) out.push_back(line.substr(67));  // 64 hex digits, " P "
  }
  std::sort(out.begin(), out.end());
  return out;
}

// With one worker, files reach the command in walk order, which the moves of a cleanup
// show: names in byte order (capitals first, a name before its extensions, a directory's
// contents before its next sibling), and nothing behind a link.
TEST_F(EndToEnd, CleanupMovesInByteOrderAndNeverThroughALink) {
  writeFile(at("X/seen"), "same");
  for (const char* name : {"b", "B", "a/x", "a0", "a.txt", "\xc3\xa9", "z"}) {
    writeFile(at("A/") + name, "same");
  }
  writeFile(at("outside/o"), "same");
  ASSERT_EQ(0, symlink(at("outside").c_str(), at("A/to-dir").c_str()));
  ASSERT_EQ(0, symlink(at("X/seen").c_str(), at("A/to-file").c_str()));
  ASSERT_EQ(0, mkfifo(at("A/pipe").c_str(), 0600));
  const RunResult r = runBinary({"threads", "1", "scan", at("X"), "cleanup", at("A")});
  EXPECT_EQ(0, r.status) << r.out;
  Lines want;
  for (const char* name : {"B", "a/x", "a.txt", "a0", "b", "z", "\xc3\xa9"}) {
    want.push_back(moveLine(at("A/") + name, at("X/seen"), at("A")));
  }
  EXPECT_EQ(want, moveLines(r)) << r.out;
  EXPECT_TRUE(pathExists(at("outside/o")));
  EXPECT_TRUE(pathExists(at("A/to-dir")));
  EXPECT_TRUE(pathExists(at("A/to-file")));
  EXPECT_TRUE(pathExists(at("A/pipe")));
}

// The filters end to end, each in a run of its own that saves what it scanned. The times
// lie a nanosecond around a whole second, as the time arguments can only name whole ones.
TEST_F(EndToEnd, FiltersChooseTheFilesAScanSees) {
  const struct {
    const char* rel;
    FileTime time;
  } files[] = {{"keep/early", {1'599'999'999, 999'999'999}},
               {"keep/equal", {1'600'000'000, 0}},
               {"skip/late", {1'600'000'000, 1}}};
  for (const auto& f : files) {
    writeFile(at("A/") + f.rel, f.rel);  // contents differ, so each is an entry of its own
    setModTime(at("A/") + f.rel, f.time);
  }
  struct Case {
    Lines settings;
    Lines want;
  };
  const Case cases[] = {
      {{}, {"keep/early", "keep/equal", "skip/late"}},
      {{"onlybefore", "1600000000"}, {"keep/early"}},              // strictly before
      {{"onlyafter", "1600000000"}, {"keep/equal", "skip/late"}},  // at or after
      {{"onlyafter", "1599999999", "onlybefore", "1600000000"}, {"keep/early"}},
      {{"include", "eep/"}, {"keep/early", "keep/equal"}},
      {{"include", "^" + at("A") + "/"}, {"keep/early", "keep/equal", "skip/late"}},
      {{"exclude", "^.*keep"}, {"skip/late"}},
      {{"include", "keep", "exclude", "early$"}, {"keep/equal"}},              // exclusion wins
      {{"include", "late", "include", "keep"}, {"keep/early", "keep/equal"}},  // replaced
      {{"include", "keep", "noinclude", "exclude", "keep", "noexclude"},
       {"keep/early", "keep/equal", "skip/late"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string saved = at("s" + std::to_string(n++) + ".tsd");
    Lines words = c.settings;
    words.insert(words.end(), {"scan", at("A"), "save", saved});
    const RunResult r = runBinary(words);
    EXPECT_EQ(0, r.status) << r.out;
    Lines want;
    for (const std::string& rel : c.want) want.push_back(at("A/") + rel);
    EXPECT_EQ(want, savedPaths(saved)) << ::testing::PrintToString(words);
  }
}

// A root inside a directory that an earlier root's walk could not list is still walked:
// as nobody, A can be passed through but not listed.
TEST_F(EndToEnd, ARootBelowAnUnlistableDirectoryIsStillScanned) {
  writeFile(at("A/top"), "1");
  writeFile(at("A/sub/f"), "2");
  setMode(at("A"), 0711);
  RunOptions nobody;
  nobody.asNobody = true;
  const RunResult r = runBinary({"scan", at("A"), "and", at("A/sub"), "save", at("s.tsd")}, nobody);
  setMode(at("A"), 0755);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(hasLine(r, "Error while recursing: open " + at("A") + ": permission denied"))
      << r.out;
  EXPECT_EQ(Lines{at("A/sub/f")}, savedPaths(at("s.tsd"))) << r.out;
}

// As nobody, so that the permission bits count. The walk goes depth first in byte order,
// so with one worker the lines come in this order.
TEST_F(EndToEnd, FailuresArePrintedAndTheScanGoesOn) {
  writeFile(at("A/locked/x"), "1");
  writeFile(at("A/readable"), "2");
  writeFile(at("A/secret"), "3");
  setMode(at("A/locked"), 0);
  setMode(at("A/secret"), 0);
  RunOptions nobody;
  nobody.asNobody = true;
  const std::string missing = at("missing");
  const RunResult r = runBinary({"threads", "1", "scan", missing, "and", at("A")}, nobody);
  setMode(at("A/locked"), 0755);
  EXPECT_EQ(0, r.status) << r.out;
  const std::string list = missing + " and " + at("A");
  EXPECT_EQ((Lines{"Will be using 1 hashing thread from now on.",
                   "Starting the scanning of " + list + "...",
                   "Error while recursing: lstat " + missing + ": no such file or directory",
                   "Error while recursing: open " + at("A/locked") + ": permission denied",
                   "Error while opening " + at("A/secret") + ": open " + at("A/secret") +
                       ": permission denied",
                   "Finished the scanning of " + list + ".", "No more commands to execute."}),
            r.lines);
}

// Workers that cannot all be started end the run with a clear message, not an abort, also
// when some of them are already running. Run as a user of its own, since the process limit
// does not bind root and counts every task of the user: tests run at the same time as
// nobody would use up part of it.
TEST_F(EndToEnd, WorkersThatCannotStartAreAFatalError) {
  writeFile(at("A/x"), "1");
  RunOptions limited;
  limited.prefix = {"setpriv", "--reuid=65533", "--regid=65533", "--clear-groups",
                    "prlimit", "--nproc=8"};
  const RunResult r = runBinary({"threads", "50", "scan", at("A")}, limited);
  EXPECT_EQ(100, r.status) << r.out;
  EXPECT_TRUE(hasLine(r, "Starting the scanning of " + at("A") + "...")) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(0u, r.lines.back().rfind("Cannot start a task: ", 0)) << r.out;
  EXPECT_FALSE(hasLine(r, "Finished the scanning of " + at("A") + ".")) << r.out;
}

// A root that is a regular file is scanned as itself; a root that is a link is not followed.
TEST_F(EndToEnd, ARootThatIsAFileIsItsOwnEntryAndALinkIsNothing) {
  writeFile(at("f"), "same");
  writeFile(at("D/g"), "other");
  ASSERT_EQ(0, symlink(at("D").c_str(), at("link").c_str()));
  writeFile(at("B/copy-of-f"), "same");
  writeFile(at("B/copy-of-g"), "other");
  const RunResult r = runBinary({"scan", at("f"), "and", at("link"), "cleanup", at("B")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(hasLine(r, moveLine(at("B/copy-of-f"), at("f"), at("B")))) << r.out;
  EXPECT_EQ("same", readFile(at("B-Twinsel-duplicates/copy-of-f")));
  EXPECT_TRUE(pathExists(at("B/copy-of-g"))) << r.out;
  EXPECT_TRUE(pathExists(at("f")));
}

// A folder named through a link of its own is not followed by any directory command: one
// line says so, and neither the folder nor the link changes. A relative name is printed as
// typed.
TEST_F(EndToEnd, ARootThatIsALinkIsSaidToBeNotFollowed) {
  writeFile(at("D/x"), "same");
  writeFile(at("D/y"), "same");
  writeFile(at("S/x"), "same");
  ASSERT_EQ(0, symlink(at("D").c_str(), at("link").c_str()));
  const std::string line = "Error while recursing: " + at("link") + " is a symbolic link, " +
                           "which is not followed";
  const Lines before = listTree(root);
  struct Case {
    Lines words;
    std::string want;
  };
  const Case cases[] = {
      {{"scan", at("link"), "cleanup", at("D")}, line},
      {{"scan", at("S"), "cleanup", at("link")}, line},
      {{"scancleanup", at("link")}, line},
      {{"scancleanup", at("S"), "and", at("link")}, line},
      {{"copynew", at("link"), at("T")}, line},
      {{"scancopyallnew", at("link"), at("T")}, line},
      {{"scancleanup", "link"},
       "Error while recursing: link is a symbolic link, which is not followed"},
  };
  RunOptions inRoot;
  inRoot.cwd = root;
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.words, inRoot);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(1, std::count(r.lines.begin(), r.lines.end(), c.want)) << r.out;
    EXPECT_EQ(before, listTree(root)) << r.out;
  }
}

// Roots that overlap within one command deliver each file once, so scancleanup never takes
// a file for a copy of itself, also where one of them is named through a symbolic link above
// it (L leads to A).
TEST_F(EndToEnd, OverlappingRootsNeverMakeAFileItsOwnDuplicate) {
  writeFile(at("A/f"), "1");
  writeFile(at("A/sub/g"), "2");
  writeFile(at("A/sub/deep/h"), "3");
  ASSERT_EQ(0, symlink("A", at("L").c_str()));
  const Lines before = listTree(root);
  const Lines orders[] = {
      {"A", "A"},     {"A", "A/sub"}, {"A/sub", "A"},          {"A/sub/deep", "A/./"},
      {"A", "L/sub"}, {"L/sub", "A"}, {"L/sub/deep", "A/sub"}, {"L/./sub", "L/sub/deep"}};
  for (const Lines& order : orders) {
    const RunResult r = runBinary({"scancleanup", at(order[0]), "and", at(order[1])});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(3u, r.lines.size()) << r.out;
    EXPECT_EQ(before, listTree(root)) << order[0] << " and " << order[1];
  }
}

}  // namespace
