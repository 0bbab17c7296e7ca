// A backup run with a catalog that was killed part way is tidied up by the next run with
// the catalog: the temporary file of its unfinished copy is removed, the directories it made
// get the modes and times of the source directories they mirror, and a restore takes the
// last finished run, never the killed one unless it is named.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

class CatalogTidy : public EndToEnd {
 protected:
  // The catalog is refused in a folder that other users may write.
  void SetUp() override {
    EndToEnd::SetUp();
    setMode(root, 0755);
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};

// Every entry below `dir` whose name begins with `prefix`.
Lines namesBelowStartingWith(const std::string& dir, const std::string& prefix) {
  Lines found;
  for (const std::string& entry : listTree(dir)) {
    const std::string path = entry.substr(2, entry.find(' ', 2) - 2);
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.starts_with(prefix)) found.push_back(path);
  }
  return found;
}

TEST_F(CatalogTidy, TheNextRunTidiesUpAfterAKilledOneAndRestoresTakeTheFinishedRun) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  for (const char* name : {"f1", "f2", "f3"}) writeFile(at("S/d1/d2/") + name, name);
  setMode(at("S/d1"), 0750);
  setModTime(at("S/d1"), {1'600'000'000, 5});
  setModTime(at("S/d1/d2"), {1'600'000'100, 7});
  makeDirs(at("B"));

  // Killed as the second copy is renamed into place: one copy made, one temporary left.
  RunOptions killed;
  killed.cwd = root;
  killed.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=renameat2",
                   "-e", "inject=renameat2:signal=SIGKILL:when=2"};
  const RunResult first =
      runBinary({"catalog", at("B/k.db"), "threads", "1", "scancopynew", at("S"), at("B/n1")},
                killed);
  ASSERT_EQ(128 + 9, first.status) << first.out;
  const Lines left = namesBelowStartingWith(at("B/n1"), ".twinsel-copy-");
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(0700u, modeOf(at("B/n1/d1")));

  const RunResult next =
      runBinary({"catalog", at("B/k.db"), "threads", "1", "scancopynew", at("S"), at("B/n2")});
  EXPECT_EQ(0, next.status) << next.out;
  const Lines want = {"Tidying up after the interrupted run 1 in " + at("B/n1") + ".",
                      "Removed the unfinished copy " + at("B/n1/") + left[0] + "."};
  EXPECT_TRUE(std::search(next.lines.begin(), next.lines.end(), want.begin(), want.end()) !=
              next.lines.end())
      << next.out;
  EXPECT_EQ(Lines{}, namesBelowStartingWith(at("B/n1"), ".twinsel-copy-"));
  for (const char* dir : {"", "/d1", "/d1/d2"}) {
    EXPECT_EQ(modeOf(at("S") + dir), modeOf(at("B/n1") + dir)) << dir;
    EXPECT_EQ(modTimeOf(at("S") + dir), modTimeOf(at("B/n1") + dir)) << dir;
  }
  // The second run copied whatever the catalog does not know a copy of: everything the
  // first had not copied (the killed run's last writes to the catalog may be lost, and what
  // they named is then copied again).
  const std::map<std::string, std::string> source = filesBelow(at("S"));
  const std::map<std::string, std::string> firstCopies = filesBelow(at("B/n1"));
  std::map<std::string, std::string> both = filesBelow(at("B/n2"));
  for (const auto& [path, bytes] : firstCopies) {
    EXPECT_EQ(source.at(path), bytes) << path;
    both.emplace(path, bytes);
  }
  EXPECT_EQ(source, both);

  // A third run finds nothing to tidy up.
  const RunResult third =
      runBinary({"catalog", at("B/k.db"), "threads", "1", "scancopynew", at("S"), at("B/n3")});
  EXPECT_EQ(0, third.status) << third.out;
  for (const std::string& line : third.lines) EXPECT_FALSE(line.starts_with("Tidying")) << line;

  // The killed run is taken only when it is named.
  const RunResult whole = runBinary({"catalog", at("B/k.db"), "restore", at("S"), at("R")});
  EXPECT_EQ(0, whole.status) << whole.out;
  EXPECT_EQ(filesBelow(at("S")), filesBelow(at("R")));
  const RunResult partial =
      runBinary({"catalog", at("B/k.db"), "fromrun", "1", "restore", at("S"), at("P")});
  EXPECT_EQ(0, partial.status) << partial.out;
  // What the killed run had committed to the catalog, and only files it saw as they are.
  for (const auto& [path, bytes] : filesBelow(at("P"))) {
    EXPECT_EQ(source.at(path), bytes) << path;
  }
}

}  // namespace
