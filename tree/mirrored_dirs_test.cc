/*
 * Tests the helpers that make and mirror directory chains. absPanic and allParents are checked
 * against tables, with relative forms resolved through the working directory. The
 * makePathWithPermissions tests each run in a fresh temporary directory and check the 0700 chain,
 * the metadata its actions apply later, and refusal to follow a link inside the duplicates tree.
 * Calls that end the process or print failures run in a forked child, so the status and output
 * lines compare exactly.
 */
#include "tree/mirrored_dirs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/unit/test_support.h"

namespace {

using test_support::ChildResult;
using test_support::lstatOf;
using test_support::runInChild;
using test_support::setMode;
using test_support::setTime;
using test_support::TempDirTest;
using test_support::writeFile;

// The working directory as currentDirectory gives it; a failure is recorded against the running
// test and whatever cwd holds is returned.
std::string workingDirectory() {
  std::string cwd;
  std::string err;
  EXPECT_TRUE(currentDirectory(cwd, err)) << err;
  return cwd;
}

TEST(AbsPanic, JoinsRelativePathsToTheWorkingDirectoryAndCleans) {
  const std::string cwd = workingDirectory();
  struct Case {
    std::string path, want;
  };
  // A relative path is joined to cwd before cleaning, so "a/../b/./c" gives cwd + "/b/c", or
  // "/b/c" when cwd is "/"; "" and "." give cwd.
  const Case cases[] = {
      {"/x//y/./z/", "/x/y/z"}, {"/x/../y", "/y"},  {"/", "/"},
      {"a/../b/./c", cwd == "/" ? "/b/c" : cwd + "/b/c"},
      {".", cwd},               {"", cwd},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, absPanic(c.path)) << c.path;
}

TEST(AllParents, ListsAncestorsBelowTheLimitNearestFirst) {
  using List = std::vector<std::string>;
  struct Case {
    std::string path, limit;
    List want;
  };
  // Ancestors come from repeated parentOf: "/r/a/b/f" below "/r" yields "/r/a/b", "/r/a", then
  // stops at "/r". Both sides are cleaned first, so slashes, "." and ".." change nothing.
  const Case cases[] = {
      {"/r/a/b/f", "/r", {"/r/a/b", "/r/a"}},
      {"/r/f", "/r", {}},
      {"/r", "/r", {}},
      {"/r/a", "/", {"/r"}},
      {"/r/a/b/", "/r/", {"/r/a"}},
      {"/r//a/./b/../b/f", "/r", {"/r/a/b", "/r/a"}},
      // No caller passes a limit that is no ancestor; the list then ends at "/".
      {"/x/y/f", "/r", {"/x/y", "/x", "/"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, allParents(c.path, c.limit)) << c.path << " below " << c.limit;
  }
}

TEST(AllParents, RelativeFormsGiveTheAbsoluteResults) {
  const std::string cwd = workingDirectory();
  const std::string base = cwd == "/" ? "" : cwd;
  EXPECT_EQ(allParents(base + "/r/a/b/f", base + "/r"), allParents("r/a/b/f", "r"));
  EXPECT_EQ(allParents(base + "/r/a/b/f", base + "/r"), allParents("./r/a/b/f", "r/"));
  ASSERT_EQ(2u, allParents("r/a/b/f", "r").size());
  EXPECT_EQ(base + "/r/a/b", allParents("r/a/b/f", "r")[0]);
}

class MirroredDirs : public TempDirTest {};

TEST_F(MirroredDirs, ActionsMirrorModesAndTimesRecordedAtTheCall) {
  // Source chain src/x/y with distinct modes and nanosecond times.
  writeFile(at("src/x/y/f"), "f");
  struct Dir {
    std::string source, mirror;
    uint32_t mode;
    Timestamp time;
  };
  // The modes include setgid 02751 and read-only 0555, and the times carry nanoseconds, so a mode
  // or time cut short on the way would show.
  const Dir dirs[] = {
      {at("src"), at("src-Twinsel-duplicates"), 0750, {1'500'000'000, 123'456'789}},
      {at("src/x"), at("src-Twinsel-duplicates/x"), 0555, {1'400'000'000, 1}},
      {at("src/x/y"), at("src-Twinsel-duplicates/x/y"), 02751, {1'300'000'000, 999'999'999}},
  };
  for (const Dir& d : dirs) setMode(d.source, d.mode);
  for (const Dir& d : dirs) setTime(d.source, d.time);

  // Two actions come back: one with the record of src/x/y, one with those of src/x and src.
  std::vector<MetadataAction> actions =
      makePathWithPermissions(at("src-Twinsel-duplicates/x/y"), at("src/x/y"), at("src"));
  ASSERT_EQ(2u, actions.size());
  // Until the actions run, every mirror directory keeps the 0700 it was made with.
  for (const Dir& d : dirs) {
    EXPECT_TRUE(lstatOf(d.mirror).isDirectory()) << d.mirror;
    EXPECT_EQ(0700u, lstatOf(d.mirror).permissions()) << d.mirror;
  }
  // Changes after the call must not reach the mirrors: the records were taken at the call.
  for (const Dir& d : dirs) setTime(d.source, {1'000'000'000, 0});
  const Timestamp outsideBefore = lstatOf(dir).modTime;

  // The first action gives y its record; the second, skipping one level, gives x and then the
  // mirror root the records of src/x and src.
  for (const MetadataAction& action : actions) action();
  for (const Dir& d : dirs) {
    EXPECT_EQ(d.mode, lstatOf(d.mirror).permissions()) << d.mirror;
    EXPECT_EQ(d.time, lstatOf(d.mirror).modTime) << d.mirror;
  }
  EXPECT_EQ(outsideBefore, lstatOf(dir).modTime) << "the duplicates root's parent is not touched";
}

TEST_F(MirroredDirs, SourceDirectoryThatIsTheRootMirrorsOntoTheTopAndAcceptsExistingChains) {
  writeFile(at("r/f"), "f");
  writeFile(at("r-Twinsel-duplicates/old"), "old");
  setMode(at("r"), 0751);
  setTime(at("r"), {1'234'567'890, 42});
  // The source directory is the root, so the chain has no names and the destination root is the
  // mirror path itself, which already exists and is opened.
  std::vector<MetadataAction> actions =
      makePathWithPermissions(at("r-Twinsel-duplicates"), at("r"), at("r"));
  // The second action holds no records, since allParents of r below its own parent is empty, yet
  // it is still returned.
  ASSERT_EQ(2u, actions.size());
  for (const MetadataAction& action : actions) action();
  EXPECT_EQ(0751u, lstatOf(at("r-Twinsel-duplicates")).permissions());
  EXPECT_EQ((Timestamp{1'234'567'890, 42}), lstatOf(at("r-Twinsel-duplicates")).modTime);
}

TEST_F(MirroredDirs, FatalErrorsNameWhatFailed) {
  writeFile(at("file"), "not a directory");
  writeFile(at("r/f"), "f");
  struct Case {
    std::function<void()> call;
    std::string want;
  };
  const Case cases[] = {
      {[&] { makePathWithPermissions(at("file/sub"), at("r"), at("r")); },
       "Cannot create parent directory " + at("file/sub") + ": mkdir " + at("file") +
           ": not a directory"},
      // A vanished source directory has no record of its own; a vanished ancestor is fatal.
      {[&] { makePathWithPermissions(at("dup/a/b"), at("gone/a/b"), at("gone")); },
       "Cannot stat directory: lstat " + at("gone/a") + ": no such file or directory"},
      {[&] { lstatOrPanic(at("missing")); },
       "Cannot stat " + at("missing") + ": lstat " + at("missing") +
           ": no such file or directory"},
  };
  // A fatal error ends the process, so each call runs in its own child: status 100 and exactly one
  // output line holding the whole message.
  for (const Case& c : cases) {
    const ChildResult r = runInChild(c.call);
    EXPECT_EQ(100, r.status) << c.want;
    EXPECT_EQ(std::vector<std::string>{c.want}, r.lines);
  }
}

TEST_F(MirroredDirs, MetadataFailuresPrintOneLineEachAndGoOn) {
  const std::string missing = at("missing");
  const ChildResult r = runInChild([&] {
    // applyOldMetadataToDir prints two lines, time then mode, and reapplyModTime one; "went on"
    // shows the child kept going to exit with status 0.
    applyOldMetadataToDir(missing, FileInfo{});
    reapplyModTime(missing, FileInfo{});
    mPrint("went on");
  });
  EXPECT_EQ(0, r.status);
  const std::string timeLine = "Cannot change the modification time of directory " + missing +
                               ": utimensat " + missing + ": no such file or directory";
  EXPECT_EQ((std::vector<std::string>{
                timeLine,
                "Cannot chmod directory " + missing + ": chmod " + missing +
                    ": no such file or directory",
                timeLine,
                "went on",
            }),
            r.lines);
}

// A link planted in the duplicates tree, before the chain is made or before its actions run,
// never sends a directory, a mode or a time outside the tree.
TEST_F(MirroredDirs, NeverFollowsALinkInsideTheDestinationTree) {
  writeFile(at("src/x/y/f"), "f");
  setMode(at("src/x"), 0751);
  setMode(at("src/x/y"), 0555);
  std::filesystem::create_directories(at("outside/y"));
  setMode(at("outside"), 0700);
  setTime(at("outside"), {1'000'000'000, 5});
  setTime(at("outside/y"), {1'000'000'000, 6});
  const uint32_t insideMode = lstatOf(at("outside/y")).permissions();
  const std::string dups = at("src-Twinsel-duplicates");
  std::filesystem::create_directories(dups);
  ASSERT_EQ(0, symlink(at("outside").c_str(), (dups + "/x").c_str()));

  // The mirror root is opened as a path, but x below it is not followed, so creation stops fatally
  // with the "is a symbolic link" text.
  ChildResult r = runInChild([&] { makePathWithPermissions(dups + "/x/y", at("src/x/y"), at("src")); });
  EXPECT_EQ(100, r.status);
  EXPECT_EQ(std::vector<std::string>{"Cannot create parent directory " + dups +
                                     "/x/y: " + dups + "/x is a symbolic link"},
            r.lines);

  // The chain is made; then the link replaces it before the actions run.
  ASSERT_EQ(0, unlink((dups + "/x").c_str()));
  // The chain is made, then x is moved away and the link put in its place; status 98 would mean
  // the link could not be made.
  r = runInChild([&] {
    std::vector<MetadataAction> actions =
        makePathWithPermissions(dups + "/x/y", at("src/x/y"), at("src"));
    std::filesystem::rename(dups + "/x", at("moved-away"));
    if (symlink(at("outside").c_str(), (dups + "/x").c_str()) != 0) _exit(98);
    // The actions reopen the chain from the root, stop at x, and print one time line per level
    // they cannot reach: y first, then x.
    for (const MetadataAction& action : actions) action();
  });
  EXPECT_EQ(0, r.status);
  const std::string why = ": " + dups + "/x is a symbolic link";
  EXPECT_EQ((std::vector<std::string>{
                "Cannot change the modification time of directory " + dups + "/x/y" + why,
                "Cannot change the modification time of directory " + dups + "/x" + why,
            }),
            r.lines);
  // outside and outside/y keep the modes and times set before, so nothing went through the link.
  EXPECT_EQ(0700u, lstatOf(at("outside")).permissions());
  EXPECT_EQ(insideMode, lstatOf(at("outside/y")).permissions());
  EXPECT_EQ((Timestamp{1'000'000'000, 5}), lstatOf(at("outside")).modTime);
  EXPECT_EQ((Timestamp{1'000'000'000, 6}), lstatOf(at("outside/y")).modTime);
  // Level 0 is still reached, so the mirror root takes the mode recorded for src.
  EXPECT_EQ(lstatOf(at("src")).permissions(), lstatOf(dups).permissions())
      << "the tree's root is still reached";
}

}  // namespace
