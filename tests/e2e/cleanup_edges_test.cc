// cleanup and scancleanup at the edges: relative roots, names with blanks, line feeds and
// bytes that are no UTF-8, a tree cleaned against its own scan, a file given as the root,
// and a move refused by a read-only mirror. Whatever happens, no file is lost or replaced.

#include <unistd.h>

#include <filesystem>
#include <map>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;  // absolute path -> contents

const std::string dups = "-Twinsel-duplicates";

class CleanupEdges : public EndToEnd {
 protected:
  void write(const Files& files) {
    for (const auto& [path, contents] : files) writeFile(path, contents);
  }
  // Every file is where it was or at its place in the duplicates tree of `dupRoot`, with
  // its contents; nothing else holds a file.
  void expectNothingLost(const Files& files, const std::string& dupRoot) {
    for (const auto& [path, contents] : files) {
      if (pathExists(path)) {
        EXPECT_EQ(contents, readFile(path)) << path;
        continue;
      }
      const std::string moved = dupRoot + dups + path.substr(dupRoot.size());
      ASSERT_TRUE(path.starts_with(dupRoot + "/") && pathExists(moved))
          << path << " has disappeared";
      EXPECT_EQ(contents, readFile(moved)) << moved;
    }
  }
  void chownTreeToNobody() {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      ASSERT_EQ(0, lchown(entry.path().c_str(), 65534, 65534)) << entry.path();
    }
  }
};

// The moved file and its target are printed absolute; the kept copy as the walk recorded it.
TEST_F(CleanupEdges, RelativeRootsPrintAbsoluteMovesAndTheKeptCopyAsRecorded) {
  const Files files = {{at("A/x"), "x"}, {at("B/s/x"), "x"}, {at("C/d/f"), "c"},
                       {at("C/f"), "c"}};
  write(files);
  RunOptions inRoot;
  inRoot.cwd = root;
  const RunResult r =
      runBinary({"threads", "1", "scan", "A", "cleanup", "./B/", "scancleanup", "C"}, inRoot);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{
                "Will be using 1 hashing thread from now on.",
                "Starting the scanning of A...",
                "Finished the scanning of A.",
                "Starting the cleanup of B...",
                "",
                at("B/s/x") + " is the same as A/x. Moving it to " + at("B") + dups + "/s/x.",
                "Removed now-empty directory " + at("B/s"),
                "Applying permissions and modification dates to 2 directories.",
                "Finished the cleanup of B.",
                "Starting the scan and cleanup of C...",
                "",
                at("C/f") + " is the same as C/d/f. Moving it to " + at("C") + dups + "/f.",
                "Applying permissions and modification dates to 2 directories.",
                "Finished the scan and cleanup of C.",
                "No more commands to execute.",
            }),
            r.lines);
  expectNothingLost({{at("B/s/x"), "x"}}, at("B"));
  expectNothingLost({{at("C/d/f"), "c"}, {at("C/f"), "c"}}, at("C"));
  EXPECT_TRUE(pathExists(at("C/d/f")));
}

// Paths are bytes: blanks, line feeds and bytes that are no UTF-8 are moved, mirrored and
// removed like any other name, and printed as they are.
TEST_F(CleanupEdges, OddNamesAreMovedAndPrintedAsTheyAre) {
  const std::string odd = at("B/a b/line\nfeed/\xff\xfe");
  const Files files = {{at("A/x"), "x"}, {odd + "/x y", "x"}, {at("B/keep"), "k"}};
  write(files);
  const RunResult r = runBinary({"threads", "1", "scan", at("A"), "cleanup", at("B")});
  EXPECT_EQ(0, r.status) << r.out;
  const std::string moved = at("B") + dups + "/a b/line\nfeed/\xff\xfe/x y";
  EXPECT_NE(std::string::npos,
            r.out.find("\n" + odd + "/x y is the same as " + at("A/x") + ". Moving it to " +
                       moved + ".\n" + "Removed now-empty directory " + odd + "\n" +
                       "Removed now-empty directory " + at("B/a b/line\nfeed") + "\n" +
                       "Removed now-empty directory " + at("B/a b") + "\n"))
      << r.out;
  EXPECT_EQ("x", readFile(moved));
  EXPECT_EQ((Lines{"f keep k"}), listTree(at("B")));
  expectNothingLost(files, at("B"));
}

// The state holds every content of A, so a cleanup of A itself moves every file of A, each
// named as the copy of the path that the scan recorded (here its own).
TEST_F(CleanupEdges, CleanupOfTheScannedTreeItselfMovesEveryFileAndLosesNone) {
  const Files files = {{at("A/x"), "x"}, {at("A/s/y"), "y"}};
  write(files);
  const RunResult r = runBinary({"threads", "1", "scan", at("A"), "cleanup", at("A")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{
                "",
                at("A/s/y") + " is the same as " + at("A/s/y") + ". Moving it to " + at("A") +
                    dups + "/s/y.",
                "Removed now-empty directory " + at("A/s"),
                "",
                at("A/x") + " is the same as " + at("A/x") + ". Moving it to " + at("A") + dups +
                    "/x.",
            }),
            Lines(r.lines.begin() + 4, r.lines.begin() + 9));
  EXPECT_TRUE(pathExists(at("A"))) << "the root stays";
  EXPECT_EQ(Lines{}, listTree(at("A")));
  expectNothingLost(files, at("A"));
}

// A regular file given as the root maps onto itself in the duplicates tree: it is never
// moved onto itself, the run stops, or goes on in nonstop mode.
TEST_F(CleanupEdges, AFileGivenAsTheRootStaysWhereItIs) {
  for (const bool nonstop : {false, true}) {
    SCOPED_TRACE(nonstop ? "nonstop" : "stop");
    const std::string base = at(nonstop ? "nonstop" : "stop");
    const Files files = {{base + "/A/x", "x"}, {base + "/B/x", "x"}};
    write(files);
    Lines args = {"threads", "1", "scan", base + "/A", "cleanup", base + "/B/x"};
    if (nonstop) args.insert(args.begin(), "nonstop");
    const RunResult r = runBinary(args);
    const std::string target = base + "/B/x";
    Lines want = {"", target + " is the same as " + base + "/A/x. Moving it to " + target + "."};
    if (nonstop) {
      EXPECT_EQ(0, r.status);
      want.push_back("Target file " + target +
                     " exists but nonstop processing is enabled so I'll keep going.");
    } else {
      EXPECT_EQ(100, r.status);
      want.push_back("Target file " + target + " exists. Cannot continue.");
    }
    const size_t skip = nonstop ? 5 : 4;
    ASSERT_GE(r.lines.size(), skip + want.size()) << r.out;
    EXPECT_EQ(want, Lines(r.lines.begin() + skip, r.lines.begin() + skip + want.size()));
    EXPECT_EQ("x", readFile(target));
    EXPECT_FALSE(pathExists(target + dups));
  }
}

// An earlier run's metadata pass made the mirror of B/p read-only; a later run as its owner
// cannot move into it: a fatal error, or the nonstop line and the next file is moved. The
// refused file stays, and B/p ends with its mode and modification time.
TEST_F(CleanupEdges, AMoveIntoAReadOnlyMirrorFailsAndLeavesTheFile) {
  for (const bool nonstop : {false, true}) {
    SCOPED_TRACE(nonstop ? "nonstop" : "stop");
    const std::string base = at(nonstop ? "nonstop" : "stop");
    const std::string a = base + "/A", b = base + "/B";
    writeFile(a + "/x", "x");
    writeFile(b + "/p/first", "x");
    writeFile(b + "/p/other", "o");
    setMode(b + "/p", 0555);
    chownTreeToNobody();
    RunOptions asNobody;
    asNobody.asNobody = true;
    ASSERT_EQ(0, runBinary({"scan", a, "cleanup", b}, asNobody).status);
    ASSERT_EQ(0555u, modeOf(b + dups + "/p"));

    const Files files = {{a + "/x", "x"}, {b + "/p/later", "x"}, {b + "/q", "x"},
                         {b + "/p/other", "o"}, {b + dups + "/p/first", "x"}};
    write(files);
    chownTreeToNobody();
    setModTime(b + "/p", {1'000'000'000, 7});
    Lines args = {"threads", "1", "scan", a, "cleanup", b};
    if (nonstop) args.insert(args.begin(), "nonstop");
    const RunResult r = runBinary(args, asNobody);

    const std::string file = b + "/p/later";
    const std::string err = "rename " + file + " " + b + dups + "/p/later: permission denied";
    const std::string failLine =
        nonstop ? "Failed to move " + file +
                      " but nonstop processing is enabled so I'll keep going: " + err
                : "Failed to move " + file + ": " + err;
    const size_t skip = nonstop ? 5 : 4;
    ASSERT_GE(r.lines.size(), skip + 3) << r.out;
    EXPECT_EQ((Lines{"", file + " is the same as " + a + "/x. Moving it to " + b + dups +
                             "/p/later.",
                     failLine}),
              Lines(r.lines.begin() + skip, r.lines.begin() + skip + 3));
    EXPECT_EQ(nonstop ? 0 : 100, r.status) << r.out;
    EXPECT_EQ(nonstop, pathExists(b + dups + "/q")) << "the next file moves only in nonstop";
    EXPECT_EQ(0555u, modeOf(b + "/p"));
    EXPECT_EQ((FileTime{1'000'000'000, 7}), modTimeOf(b + "/p"));
    expectNothingLost(files, b);
  }
}

}  // namespace
