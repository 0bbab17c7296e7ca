// scan on real trees: its lines, what the walk skips, and the failures it reports and
// survives.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// when some of them are already running. Run as nobody, since the process limit does not
// bind root.
TEST_F(EndToEnd, WorkersThatCannotStartAreAFatalError) {
  writeFile(at("A/x"), "1");
  RunOptions limited;
  limited.asNobody = true;
  limited.prefix = {"prlimit", "--nproc=8"};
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

// Roots that overlap within one command deliver each file once, so scancleanup never takes
// a file for a copy of itself.
TEST_F(EndToEnd, OverlappingRootsNeverMakeAFileItsOwnDuplicate) {
  writeFile(at("A/f"), "1");
  writeFile(at("A/sub/g"), "2");
  writeFile(at("A/sub/deep/h"), "3");
  const Lines before = listTree(root);
  const Lines orders[] = {{"A", "A"}, {"A", "A/sub"}, {"A/sub", "A"}, {"A/sub/deep", "A/./"}};
  for (const Lines& order : orders) {
    const RunResult r = runBinary({"scancleanup", at(order[0]), "and", at(order[1])});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(3u, r.lines.size()) << r.out;
    EXPECT_EQ(before, listTree(root)) << order[0] << " and " << order[1];
  }
}

}  // namespace
