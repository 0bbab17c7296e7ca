// cleanup and scancleanup on real trees: what moves where, the exact lines, the mirrored
// directories of the duplicates tree, and that no file is ever lost.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;  // absolute path -> contents

// Suffix that turns a root into the root of its duplicates tree: a file B/s/x moves to
// B-Twinsel-duplicates/s/x.
const std::string dups = "-Twinsel-duplicates";

class CleanupCommands : public EndToEnd {
 protected:
  void write(const Files& files) {
    for (const auto& [path, contents] : files) writeFile(path, contents);
  }
  // Every file is where it was or in the duplicates tree of one of `roots`, unchanged.
  void expectNothingLost(const Files& files, const Lines& roots) {
    for (const auto& [path, contents] : files) {
      if (pathExists(path)) {
        EXPECT_EQ(contents, readFile(path)) << path;
        continue;
      }
      // A file missing from its place passes only if it sits in the mirror of a root that contains
      // it, so with an empty `roots` every missing file fails.
      bool found = false;
      for (const std::string& r : roots) {
        // rfind at position 0 is a prefix test; the trailing slash keeps root /t/B from claiming
        // /t/B2/x.
        if (path.rfind(r + "/", 0) != 0) continue;
        // For r = /t/B and path /t/B/d1/d2/x this gives /t/B-Twinsel-duplicates/d1/d2/x.
        const std::string moved = r + dups + path.substr(r.size());
        if (pathExists(moved)) {
          found = true;
          EXPECT_EQ(contents, readFile(moved)) << moved;
          break;
        }
      }
      EXPECT_TRUE(found) << path << " has disappeared";
    }
  }
  // Builds the exact line printed for a move. `file` must lie under `root`, since
  // substr(root.size()) cuts the root off: file B/top, kept A/sub/y gives "B/top is the same as
  // A/sub/y. Moving it to B-Twinsel-duplicates/top."
  std::string moveLine(const std::string& file, const std::string& kept,
                       const std::string& root) {
    return file + " is the same as " + kept + ". Moving it to " + root + dups +
           file.substr(root.size()) + ".";
  }
};

TEST_F(CleanupCommands, MovesSeenFilesIntoAMirroredDuplicatesTree) {
  const std::string a = at("A"), b = at("B");
  // B/d1/keep has contents that A lacks, so it stays and keeps d1 from being emptied, while d1/d2
  // loses its only file and is removed.
  const Files files = {{a + "/x", "x"},         {a + "/sub/y", "y"}, {b + "/d1/d2/x", "x"},
                       {b + "/d1/keep", "new"}, {b + "/top", "y"}};
  write(files);
  struct Dir {
    std::string path;
    uint32_t mode;
    FileTime time;
  };
  // Each directory gets its own mode and a distinct nanosecond part, so a lost, truncated or
  // swapped time shows up on the mirror it should land on.
  const Dir dirs[] = {{b + "/d1/d2", 0750, {1'300'000'000, 123'456'789}},
                      {b + "/d1", 0705, {1'200'000'000, 1}},
                      {b, 0755, {1'100'000'000, 999'999'999}}};
  for (const Dir& d : dirs) {
    setMode(d.path, d.mode);
    setModTime(d.path, d.time);
  }

  const RunResult r = runBinary({"threads", "1", "scan", a, "cleanup", b});
  EXPECT_EQ(0, r.status);
  // B/top matches A/sub/y, not A/x, so the match goes by contents and not by name or place.
  EXPECT_EQ((Lines{
                "Will be using 1 hashing thread from now on.",
                "Starting the scanning of " + a + "...",
                "Finished the scanning of " + a + ".",
                "Starting the cleanup of " + b + "...",
                "",
                moveLine(b + "/d1/d2/x", a + "/x", b),
                "Removed now-empty directory " + b + "/d1/d2",
                "",
                moveLine(b + "/top", a + "/sub/y", b),
                "Applying permissions and modification dates to 4 directories.",
                "Finished the cleanup of " + b + ".",
                "No more commands to execute.",
            }),
            r.lines);
  // d2 is gone from B, and its mirror with its file stands in the duplicates tree.
  EXPECT_EQ((Lines{"d d1/", "f d1/keep new"}), listTree(b));
  EXPECT_EQ((Lines{"d d1/", "d d1/d2/", "f d1/d2/x x", "f top y"}), listTree(b + dups));
  // The source directories keep their times; the mirrors take the recorded metadata.
  EXPECT_EQ(dirs[1].time, modTimeOf(b + "/d1"));
  EXPECT_EQ(dirs[2].time, modTimeOf(b));
  // Every recorded directory, including the removed d2, has its mode and time reproduced on its
  // mirror.
  for (const Dir& d : dirs) {
    const std::string mirror = b + dups + d.path.substr(b.size());
    EXPECT_EQ(d.mode, modeOf(mirror)) << mirror;
    EXPECT_EQ(d.time, modTimeOf(mirror)) << mirror;
  }
  expectNothingLost(files, {b});
}

// Without a scan nothing is recorded, so two equal files inside B are not matched against each
// other.
TEST_F(CleanupCommands, LeavesTwinsWithinItsOwnTreeAlone) {
  const Files files = {{at("B/a"), "same"}, {at("B/s/b"), "same"}};
  write(files);
  const RunResult r = runBinary({"cleanup", at("B")});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Lines{"Starting the cleanup of " + at("B") + "...",
                   "Finished the cleanup of " + at("B") + ".", "No more commands to execute."}),
            r.lines);
  EXPECT_FALSE(pathExists(at("B") + dups));
  // With no roots given, both files must still be where they were.
  expectNothingLost(files, {});
}

TEST_F(CleanupCommands, ScancleanupKeepsTheDeepestOrShallowestCopy) {
  // One scancleanup run per case: its roots, its files, and the lines and final listing it must
  // produce.
  struct Case {
    std::string policy;
    Lines roots;             // relative to the test's directory, joined with "and"
    Files files;             // relative paths
    Lines moves;             // expected lines after the start line
    Lines remainingInRoot0;  // listTree of the first root afterwards
  };
  // Each pair of cases runs the same tree under keep deep and keep shallow, so the two policies
  // pick opposite copies from the same input.
  const Case cases[] = {
      // Depths 1, 3, 2: arrival order S/a, S/d/b, S/d/e/c.
      {"deep",
       {"S"},
       {{"S/a", "c"}, {"S/d/e/c", "c"}, {"S/d/b", "c"}},
       {"", "M S/a S/d/b S", "", "M S/d/b S/d/e/c S",
        "Applying permissions and modification dates to 4 directories."},
       {"d d/", "d d/e/", "f d/e/c c"}},
      {"shallow",
       {"S"},
       {{"S/a", "c"}, {"S/d/e/c", "c"}, {"S/d/b", "c"}},
       {"", "M S/d/b S/a S", "", "M S/d/e/c S/a S", "Removed now-empty directory @S/d/e",
        "Removed now-empty directory @S/d",
        "Applying permissions and modification dates to 4 directories."},
       {"f a c"}},
      // Equal depths: the path that sorts first stays, whatever arrives first.
      {"deep",
       {"Y", "X"},
       {{"Y/f", "c"}, {"X/f", "c"}},
       {"", "M Y/f X/f Y", "Applying permissions and modification dates to 2 directories."},
       {}},
      {"shallow",
       {"Y", "X"},
       {{"Y/f", "c"}, {"X/f", "c"}},
       {"", "M Y/f X/f Y", "Applying permissions and modification dates to 2 directories."},
       {}},
      // Depths count from each file's own root.
      {"deep",
       {"R1", "R2"},
       {{"R1/sub/f", "c"}, {"R2/f", "c"}},
       {"", "M R2/f R1/sub/f R2", "Applying permissions and modification dates to 2 directories."},
       {"d sub/", "f sub/f c"}},
      {"shallow",
       {"R1", "R2"},
       {{"R1/sub/f", "c"}, {"R2/f", "c"}},
       {"", "M R1/sub/f R2/f R1", "Removed now-empty directory @R1/sub",
        "Applying permissions and modification dates to 2 directories."},
       {}},
  };
  // Each case gets its own directory, case0, case1 and so on, so the trees of different cases
  // never mix.
  int n = 0;
  for (const Case& c : cases) {
    const std::string base = at("case" + std::to_string(n++));
    SCOPED_TRACE(base + " keep " + c.policy);
    Files files;
    for (const auto& [rel, contents] : c.files) files[base + "/" + rel] = contents;
    write(files);
    std::vector<std::string> args = {"threads", "1", "keep", c.policy, "scancleanup"};
    std::string joined;
    Lines absRoots;
    // Roots are joined with "and" both on the command line and in the start and finish lines;
    // roots Y and X print as ".../Y and .../X".
    for (size_t i = 0; i < c.roots.size(); ++i) {
      if (i > 0) {
        args.push_back("and");
        joined += " and ";
      }
      absRoots.push_back(base + "/" + c.roots[i]);
      args.push_back(absRoots.back());
      joined += absRoots.back();
    }
    Lines want = {"Will be using 1 hashing thread from now on.",
                  std::string("Scancleanup will be keeping the ") +
                      (c.policy == "deep" ? "deepest" : "shallowest") + " files from now on.",
                  "Starting the scan and cleanup of " + joined + "..."};
    for (const std::string& line : c.moves) {
      // "M file kept root" stands for a move line; "@" for the case's directory.
      if (line.rfind("M ", 0) == 0) {
        // Expands "M file kept root" into a full move line with base prefixed to each part: "M S/a
        // S/d/b S" gives moveLine(base/S/a, base/S/d/b, base/S).
        std::istringstream words(line.substr(2));
        std::string file, kept, root;
        words >> file >> kept >> root;
        want.push_back(moveLine(base + "/" + file, base + "/" + kept, base + "/" + root));
      } else if (const size_t atSign = line.find('@'); atSign != std::string::npos) {
        // Only the first '@' is replaced, by base and a slash, so "@S/d" becomes base/S/d.
        want.push_back(line.substr(0, atSign) + base + "/" + line.substr(atSign + 1));
      } else {
        want.push_back(line);
      }
    }
    want.push_back("Finished the scan and cleanup of " + joined + ".");
    want.push_back("No more commands to execute.");

    const RunResult r = runBinary(args);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(want, r.lines);
    // Only the first root's listing is checked; other roots are covered by expectNothingLost.
    EXPECT_EQ(c.remainingInRoot0, listTree(absRoots[0]));
    expectNothingLost(files, absRoots);
  }
}

TEST_F(CleanupCommands, ReadOnlyParentEndsAsItWasAndTheRootKeepsItsTime) {
  // Run as nobody, for whom the read-only parent really stands in the way.
  const std::string a = at("A"), b = at("B");
  const Files files = {{a + "/x", "x"}, {b + "/p/x", "x"}, {b + "/p/other", "o"},
                       {b + "/q/r/x", "x"}};
  write(files);
  // lchown changes each entry itself rather than a symlink's target; one failure stops the test at
  // once.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    ASSERT_EQ(0, lchown(entry.path().c_str(), 65534, 65534)) << entry.path();
  }
  // p is made read-only after the chown, so the run must get p/x out of a directory it cannot
  // normally write into.
  setMode(b + "/p", 0555);
  setModTime(b + "/p", {1'000'000'000, 5});
  setModTime(b, {1'000'000'001, 6});
  RunOptions asNobody;
  asNobody.asNobody = true;
  const RunResult r = runBinary({"threads", "1", "scan", a, "cleanup", b}, asNobody);
  EXPECT_EQ(0, r.status) << r.out;
  ASSERT_GE(r.lines.size(), 10u) << r.out;
  // The first four lines are the thread, scan and start lines; the slice holds both moves and the
  // removal of q/r, then q.
  EXPECT_EQ((Lines{"", moveLine(b + "/p/x", a + "/x", b), "", moveLine(b + "/q/r/x", a + "/x", b),
                   "Removed now-empty directory " + b + "/q/r",
                   "Removed now-empty directory " + b + "/q"}),
            Lines(r.lines.begin() + 4, r.lines.begin() + 10));
  // After the run, p has its read-only mode and modification time back, and B keeps its own time.
  EXPECT_EQ(0555u, modeOf(b + "/p"));
  EXPECT_EQ((FileTime{1'000'000'000, 5}), modTimeOf(b + "/p"));
  EXPECT_EQ((FileTime{1'000'000'001, 6}), modTimeOf(b));
  // The mirror of p takes p's read-only mode too.
  EXPECT_EQ(0555u, modeOf(b + dups + "/p"));
  // p/other has contents A lacks, so p stays; q and q/r were emptied and removed.
  EXPECT_EQ((Lines{"d p/", "f p/other o"}), listTree(b));
  expectNothingLost(files, {b});
}

TEST_F(CleanupCommands, DryRunAnnouncesAndTouchesNothing) {
  const Files files = {{at("A/x"), "x"}, {at("B/s/x"), "x"}};
  write(files);
  // A listing of the whole root taken before the run, to show that the dry run changed nothing
  // anywhere.
  const Lines before = listTree(root);
  const RunResult r = runBinary({"dry", "threads", "1", "scan", at("A"), "cleanup", at("B")});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ((Lines{
                "Enabling dry-run mode for the commands that follow.",
                "Will be using 1 hashing thread from now on.",
                "Starting the scanning of " + at("A") + "...",
                "Finished the scanning of " + at("A") + ".",
                "Starting the cleanup of " + at("B") + "...",
                "",
                at("B/s/x") + " is the same as " + at("A/x") +
                    ". I would have tried to move it to " + at("B") + dups +
                    "/s/x but dry-run is enabled.",
                "Finished the cleanup of " + at("B") + ".",
                "No more commands to execute.",
            }),
            r.lines);
  EXPECT_EQ(before, listTree(root));
}

TEST_F(CleanupCommands, AnExistingTargetIsNeverReplaced) {
  for (const bool nonstop : {false, true}) {
    SCOPED_TRACE(nonstop ? "nonstop" : "stop");
    const std::string base = at(nonstop ? "nonstop" : "stop");
    const std::string a = base + "/A", b = base + "/B", target = b + dups + "/x";
    // The target already holds different contents, left as if by an earlier run, so any overwrite
    // would show.
    const Files files = {{a + "/x", "x"}, {b + "/x", "x"}, {target, "earlier run"}};
    write(files);
    std::vector<std::string> args = {"threads", "1", "scan", a, "cleanup", b};
    if (nonstop) args.insert(args.begin(), "nonstop");
    const RunResult r = runBinary(args);
    // Guards the slices taken from the end of the output.
    ASSERT_GE(r.lines.size(), 3u);
    // In nonstop mode the run goes on to its normal end with status 0; otherwise it exits with 100
    // and "Cannot continue" is its last line.
    if (nonstop) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ((Lines{"", moveLine(b + "/x", a + "/x", b),
                       "Target file " + target +
                           " exists but nonstop processing is enabled so I'll keep going.",
                       "Applying permissions and modification dates to 2 directories.",
                       "Finished the cleanup of " + b + ".", "No more commands to execute."}),
                Lines(r.lines.end() - 6, r.lines.end()));
    } else {
      EXPECT_EQ(100, r.status);
      EXPECT_EQ((Lines{"", moveLine(b + "/x", a + "/x", b),
                       "Target file " + target + " exists. Cannot continue."}),
                Lines(r.lines.end() - 3, r.lines.end()));
    }
    // In both modes the source file stays and the existing target keeps its old contents.
    EXPECT_EQ("x", readFile(b + "/x"));
    EXPECT_EQ("earlier run", readFile(target));
  }
}

}  // namespace
