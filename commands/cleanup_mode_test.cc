/*
 * Tests decideCleanup against real files in a temporary directory. Each test writes files with
 * file(), which also builds the record the walk would deliver, and feeds them through decide()
 * while stdout is captured. It then checks which paths still exist, which now sit in the
 * duplicates tree beside their root, what was printed, and what work.local and work.pending hold.
 * The fixture's seen table, lock, stats and work last for the whole test, so loops that need a
 * fresh start reset `work` or use a new root.
 */
#include "commands/cleanup_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/unit/test_support.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Appended to a root's path to name its duplicates tree; tests check for the bare tree to prove
// that nothing was moved.
const char* const suffix = "-Twinsel-duplicates";

class CleanupModeTest : public test_support::TempDirTest {
 protected:
  static bool exists(const std::string& path) {
    // With an error code, a failed status query returns false instead of throwing, and
    // symlink_status judges a symlink by itself rather than by its target.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  }
  // A file written below `root` (relative to the test directory), as the walk delivers it.
  FileAndDir file(const std::string& root, const std::string& rel, uint8_t content = 1) {
    const std::string path = at(root + "/" + rel);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // int{} makes the byte print as a number, so content 1 writes "content 1" rather than a
    // control character.
    std::ofstream(path) << "content " << int{content};
    FileAndDir f;
    f.file.path = path;
    // Only the first key byte is set, so files given the same `content` get equal keys and count
    // as copies of one content.
    f.file.key[0] = content;
    f.root = at(root);
    return f;
  }
  // Where a file of `root` goes in the duplicates tree.
  std::string moved(const std::string& root, const std::string& rel) const {
    // For example, root "r" and rel "sub/b" give at("r") + suffix + "/sub/b": the duplicates tree
    // mirrors the file's place below its root.
    return at(root) + suffix + "/" + rel;
  }

  // Decides about each of `files` in turn; returns the printed lines.
  std::vector<std::string> decide(const std::vector<FileAndDir>& files, bool addToSeen,
                                  const Settings& settings, const std::string& input = "") {
    // One stream serves every file of the call, so the answers for the ask policy are used up in
    // arrival order.
    std::istringstream in(input);
    ::testing::internal::CaptureStdout();
    for (const FileAndDir& f : files) {
      decideCleanup(f, seen, seenLock, addToSeen, settings, stats, work, in);
    }
    std::vector<std::string> lines;
    // Empty lines are kept, because some tests count them.
    std::istringstream out(::testing::internal::GetCapturedStdout());
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  // These persist across decide calls within one test, so a later call sees what earlier calls
  // recorded.
  SeenTable seen;
  std::shared_mutex seenLock;
  Stats stats;
  CommandWork work;
};

// Only the keep policy is set; every other field keeps its default value.
Settings policy(KeepPolicy keepPolicy) {
  Settings s;
  s.keepPolicy = keepPolicy;
  return s;
}

// The two policies that decide by depth, with a name for the messages of a failure.
const std::pair<KeepPolicy, const char*> byDepth[] = {{KeepPolicy::shallowest, "shallowest"},
                                                      {KeepPolicy::deepest, "deepest"}};

TEST_F(CleanupModeTest, ContentsTheStateHoldsAreMovedEveryTime) {
  FileAndDir loaded;
  loaded.file.path = "/old/x";
  loaded.file.key[0] = 1;
  // An empty root marks a copy loaded from a state file, which the move message prints as
  // "[?]/old/x".
  seen[loaded.file.key] = loaded;
  FileAndDir scanned;
  scanned.file.path = "/seen/y";
  scanned.root = "/seen";
  scanned.file.key[0] = 2;
  seen[scanned.file.key] = scanned;

  // Each pass uses its own root, so the files of the second pass don't collide with the tree the
  // first pass moved into.
  for (bool addToSeen : {false, true}) {
    const std::string root = addToSeen ? "both" : "clean";
    const std::vector<std::string> lines =
        decide({file(root, "a", 1), file(root, "sub/b", 1), file(root, "c", 2)}, addToSeen,
               policy(KeepPolicy::deepest));
    EXPECT_THAT(lines, Contains(at(root + "/a") + " is the same as [?]/old/x. Moving it to " +
                                moved(root, "a") + "."));
    EXPECT_THAT(lines, Contains(at(root + "/c") + " is the same as /seen/y. Moving it to " +
                                moved(root, "c") + "."));
    for (const char* rel : {"a", "sub/b", "c"}) {
      EXPECT_FALSE(exists(at(root + "/" + rel))) << rel;
      EXPECT_TRUE(exists(moved(root, rel))) << rel;
    }
    // Contents the seen table already holds are moved, never recorded, so work.local stays empty
    // even with addToSeen.
    EXPECT_TRUE(work.local.empty());
  }
  EXPECT_FALSE(work.pending.empty());
}

// With addToSeen off and an empty seen table, two files of one content are not compared with each
// other: both stay, nothing is printed and nothing is queued.
TEST_F(CleanupModeTest, CleanupAloneNeverLinksItsOwnFiles) {
  const std::vector<FileAndDir> files = {file("r", "a"), file("r", "sub/a")};
  EXPECT_TRUE(decide(files, false, policy(KeepPolicy::deepest)).empty());
  EXPECT_TRUE(exists(at("r/a")));
  EXPECT_TRUE(exists(at("r/sub/a")));
  EXPECT_FALSE(exists(at("r") + suffix));
  EXPECT_TRUE(work.local.empty());
  EXPECT_TRUE(work.pending.empty());
}

TEST_F(CleanupModeTest, KeepPoliciesKeepTheSameCopyWhateverTheArrivalOrder) {
  // Copies at depths 1, 3 and 2.
  const std::vector<std::string> rels = {"f", "a/b/f", "a/f"};
  struct Case {
    KeepPolicy keepPolicy;
    const char* name;
    std::string stays;
  };
  const Case cases[] = {{KeepPolicy::deepest, "deepest", "a/b/f"},
                        {KeepPolicy::shallowest, "shallowest", "f"}};
  // Two policies times six orders give twelve runs, each under its own root r0 to r11, so no run
  // finds an earlier run's files or duplicates tree.
  int run = 0;
  for (const Case& c : cases) {
    std::vector<int> order = {0, 1, 2};
    do {
      const std::string root = "r" + std::to_string(run++);
      // Reset so that the size check below counts only this run's recorded copy.
      work = CommandWork{};
      std::vector<FileAndDir> files;
      for (int i : order) files.push_back(file(root, rels[i]));
      decide(files, true, policy(c.keepPolicy));
      const std::string where = std::string(c.name) + " " + root;
      for (const std::string& rel : rels) {
        const bool stays = rel == c.stays;
        EXPECT_EQ(stays, exists(at(root + "/" + rel))) << where << " " << rel;
        EXPECT_EQ(!stays, exists(moved(root, rel))) << where << " " << rel;
      }
      // ASSERT, so begin() is never dereferenced on an empty table.
      ASSERT_EQ(1u, work.local.size());
      EXPECT_EQ(at(root + "/" + c.stays), work.local.begin()->second.file.path) << where;
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

// Byte-wise, "B" (0x42) sorts before "a" (0x61), so B/f stays in either arrival order under both
// depth policies.
TEST_F(CleanupModeTest, EqualDepthsKeepTheFirstPathByteWise) {
  for (const auto& [keepPolicy, name] : byDepth) {
    for (bool reversed : {false, true}) {
      const std::string root = std::string("r") + name + (reversed ? "r" : "");
      work = CommandWork{};
      std::vector<FileAndDir> files = {file(root, "B/f"), file(root, "a/f")};
      if (reversed) std::swap(files[0], files[1]);
      decide(files, true, policy(keepPolicy));
      EXPECT_TRUE(exists(at(root + "/B/f"))) << root;
      EXPECT_TRUE(exists(moved(root, "a/f"))) << root;
    }
  }
}

TEST_F(CleanupModeTest, DepthsCountFromEachFilesOwnRoot) {
  // one/sub/f has depth 2 below "one" and x/y/two/f depth 1 below "x/y/two", though the
  // latter's absolute path is the deeper one.
  for (const auto& [keepPolicy, name] : byDepth) {
    // The policy's name goes into both roots, so each pass works on its own directories.
    const std::string one = std::string("one") + name;
    const std::string two = std::string("x/y/two") + name;
    work = CommandWork{};
    // Under deepest, one/sub/f (depth 2) stays and x/y/two/f (depth 1) is moved; shallowest does
    // the opposite.
    decide({file(one, "sub/f"), file(two, "f")}, true, policy(keepPolicy));
    const bool deepest = keepPolicy == KeepPolicy::deepest;
    EXPECT_EQ(deepest, exists(at(one + "/sub/f")));
    EXPECT_EQ(!deepest, exists(at(two + "/f")));
    EXPECT_EQ(deepest, exists(moved(two, "f")));
    EXPECT_EQ(!deepest, exists(moved(one, "sub/f")));
  }
}

TEST_F(CleanupModeTest, AskDecidesWithStandingAndTypedAnswers) {
  const FileAndDir earlier = file("r", "x/f", 1);
  const FileAndDir newer = file("r", "y/f", 1);
  // Content 2 forms a second, separate pair, so the standing answer for content 1 has no effect on
  // it.
  const FileAndDir other = file("r", "x/g", 2);
  const FileAndDir otherNew = file("r", "y/g", 2);

  // A content kept always: both copies stay and the table keeps the earlier one.
  work.alwaysKept.insert(earlier.file.key);
  // The seen table is empty, so everything here comes from the command's own copies. An empty
  // result also means that no prompt was printed for the content kept always.
  EXPECT_TRUE(decide({earlier, newer}, true, policy(KeepPolicy::ask)).empty());
  EXPECT_TRUE(exists(earlier.file.path));
  EXPECT_TRUE(exists(newer.file.path));
  EXPECT_EQ(earlier.file.path, work.local.at(earlier.file.key).file.path);

  // A typed "3" keeps the new file: the earlier one is moved and the new one recorded.
  const std::vector<std::string> lines =
      decide({other, otherNew}, true, policy(KeepPolicy::ask), "3\n");
  EXPECT_THAT(lines, Contains("Type your choice and press enter:"));
  EXPECT_THAT(lines, Contains(other.file.path + " is the same as " + otherNew.file.path +
                              ". Moving it to " + moved("r", "x/g") + "."));
  EXPECT_TRUE(exists(otherNew.file.path));
  EXPECT_TRUE(exists(moved("r", "x/g")));
  EXPECT_EQ(otherNew.file.path, work.local.at(otherNew.file.key).file.path);
}

TEST_F(CleanupModeTest, AFailedMoveInNonstopModeStillCounts) {
  // The earlier copy's place in the duplicates tree is taken, so moving it fails.
  const FileAndDir earlier = file("r", "f");
  const FileAndDir deeper = file("r", "sub/f");
  // The directory must exist before the stream below can create the file that blocks the move.
  std::filesystem::create_directories(at("r") + suffix);
  std::ofstream(moved("r", "f")) << "someone else's";
  // Under deepest, sub/f is preferred, so the earlier copy r/f is the one whose move fails.
  Settings settings = policy(KeepPolicy::deepest);
  settings.nonstop = true;
  const std::vector<std::string> lines = decide({earlier, deeper}, true, settings);
  EXPECT_THAT(lines, Contains(HasSubstr("exists but nonstop processing is enabled")));
  EXPECT_TRUE(exists(earlier.file.path));
  EXPECT_TRUE(exists(deeper.file.path));
  // The failed move still leaves the preferred copy recorded in work.local.
  EXPECT_EQ(deeper.file.path, work.local.begin()->second.file.path);
  // The file that blocked the move is left untouched, not overwritten.
  std::ifstream kept(moved("r", "f"));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ("someone else's", text);
}

TEST_F(CleanupModeTest, DryRunMovesNothingAndHoldsNoActions) {
  FileAndDir earlier;
  earlier.file.path = "/seen/y";
  earlier.root = "/seen";
  earlier.file.key[0] = 1;
  seen[earlier.file.key] = earlier;
  Settings settings = policy(KeepPolicy::deepest);
  settings.dryRun = true;
  // a/f matches the seen entry, and g loses to the deeper b/c/g, so two files would be moved.
  const std::vector<std::string> lines =
      decide({file("r", "a/f"), file("r", "g", 2), file("r", "b/c/g", 2)}, true, settings);
  EXPECT_EQ(4u, lines.size());  // an empty line and the "would have" line per file
  EXPECT_TRUE(exists(at("r/a/f")));
  EXPECT_TRUE(exists(at("r/g")));
  EXPECT_FALSE(exists(at("r") + suffix));
  // A dry run queues no directory-metadata actions.
  EXPECT_TRUE(work.pending.empty());
}

}  // namespace
