/*
 * Tests moveDuplicate end to end on a temporary tree. Each case runs the move in a child process
 * through runInChild, then checks the child's exit status, its printed lines and the files left
 * behind; a fatal error shows as status 100 and a failed privilege drop as 99. When run as root,
 * the fixture hands the tree to nobody and drops to that user, so permission checks apply as they
 * would for an ordinary user. moveAndApply runs the returned metadata actions after the move, as a
 * command does.
 */
#include "relocation/move_duplicate.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/unit/test_support.h"

namespace {

using test_support::ChildResult;
using test_support::exists;
using test_support::lstatOf;
using test_support::readFile;
using test_support::runInChild;
using test_support::setMode;
using test_support::setTime;
using test_support::TempDirTest;
using test_support::writeFile;

using Lines = std::vector<std::string>;

// Root-run tests drop to nobody for the move itself, so a read-only directory really stops
// a move that does not open it first.
class MoveDuplicate : public TempDirTest {
 protected:
  static constexpr uid_t nobody = 65534;
  // Hands the whole tree to nobody when running as root.
  void giveTreeAway() {
    // An ordinary user already owns everything it created, so only root needs the handover.
    if (geteuid() != 0) return;
    // The top directory is changed separately because the iterator lists only what lies below it.
    ASSERT_EQ(0, chown(dir.c_str(), nobody, nobody));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
      // lchown changes a symbolic link itself, never what it points to.
      ASSERT_EQ(0, lchown(entry.path().c_str(), nobody, nobody)) << entry.path();
    }
  }
  // Runs `body` in a child, as nobody when running as root.
  ChildResult runAsOwner(const std::function<void()>& body) {
    giveTreeAway();
    return runInChild([&] {
      // Supplementary groups and the gid go first: once the uid is nobody the process may no
      // longer change them.
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 ||
                             setuid(nobody) != 0)) {
        _exit(99);
      }
      body();
    });
  }
  // Moves and then runs the returned actions, as a command does after its last file.
  ChildResult moveAndApply(const std::string& root, const std::string& file, bool nonstop) {
    return runAsOwner([=] {
      // The actions run only after the move returns, as after a command's last file, so the
      // mirrored chain stays writable during the move.
      for (const MetadataAction& action : moveDuplicate(root, file, "KEPT", false, nonstop)) {
        action();
      }
    });
  }
};

// Both emptied levels go, deepest first, yet the mirror still gets their modes and times because
// they were recorded before the move; the root keeps its time although an entry was removed from
// it.
TEST_F(MoveDuplicate, MovesRemovesEmptiedDirectoriesAndRestoresTimes) {
  const std::string r = at("r");
  writeFile(r + "/a/b/f", "content");
  setMode(r + "/a", 0750);
  setMode(r + "/a/b", 0751);
  setTime(r + "/a/b", {1'300'000'000, 300});
  setTime(r + "/a", {1'200'000'000, 200});
  setTime(r, {1'100'000'000, 100});

  const ChildResult res = moveAndApply(r, r + "/a/b/f", false);
  EXPECT_EQ(0, res.status);
  EXPECT_EQ((Lines{
                "",
                r + "/a/b/f is the same as KEPT. Moving it to " + r +
                    "-Twinsel-duplicates/a/b/f.",
                "Removed now-empty directory " + r + "/a/b",
                "Removed now-empty directory " + r + "/a",
            }),
            res.lines);
  EXPECT_EQ("content", readFile(r + "-Twinsel-duplicates/a/b/f"));
  EXPECT_FALSE(exists(r + "/a"));
  ASSERT_TRUE(exists(r)) << "the root stays, even when empty";
  // Removing a from r changed the modification time of r; the move put the recorded value back.
  EXPECT_EQ((Timestamp{1'100'000'000, 100}), lstatOf(r).modTime);
  // The mirrored chain took the modes and times recorded before the move.
  EXPECT_EQ(0751u, lstatOf(r + "-Twinsel-duplicates/a/b").permissions());
  EXPECT_EQ((Timestamp{1'300'000'000, 300}), lstatOf(r + "-Twinsel-duplicates/a/b").modTime);
  EXPECT_EQ(0750u, lstatOf(r + "-Twinsel-duplicates/a").permissions());
  EXPECT_EQ((Timestamp{1'200'000'000, 200}), lstatOf(r + "-Twinsel-duplicates/a").modTime);
  // The duplicates root took the record of r, the last link of the chain of ancestors.
  EXPECT_EQ((Timestamp{1'100'000'000, 100}), lstatOf(r + "-Twinsel-duplicates").modTime);
}

TEST_F(MoveDuplicate, ReadOnlyParentIsOpenedForTheMoveAndEndsAsItWas) {
  const std::string r = at("r");
  writeFile(r + "/p/f", "dup");
  writeFile(r + "/p/stays", "other");
  // Without owner write permission the first rename is refused, which makes the move open the
  // parent and retry.
  setMode(r + "/p", 0555);
  setTime(r + "/p", {1'111'111'111, 111'111'111});

  const ChildResult res = moveAndApply(r, r + "/p/f", false);
  EXPECT_EQ(0, res.status);
  // A blank line and the move line only: p still holds stays, so no directory is removed.
  EXPECT_EQ(2u, res.lines.size());
  EXPECT_EQ("dup", readFile(r + "-Twinsel-duplicates/p/f"));
  EXPECT_FALSE(exists(r + "/p/f"));
  EXPECT_EQ(0555u, lstatOf(r + "/p").permissions());
  EXPECT_EQ((Timestamp{1'111'111'111, 111'111'111}), lstatOf(r + "/p").modTime);
  // The mirror of p took the read-only mode that p had before the move.
  EXPECT_EQ(0555u, lstatOf(r + "-Twinsel-duplicates/p").permissions());
}

TEST_F(MoveDuplicate, RelativePathsArePrintedAbsoluteAndTheKeptTextAsGiven) {
  writeFile(at("r/f"), "x");
  const ChildResult res = runInChild([&] {
    if (chdir(dir.c_str()) != 0) _exit(99);
    // A relative root and a path with ./ and // must both come out absolute and clean in the move
    // line.
    moveDuplicate("r", "./r//f", "[?]old/f", false, false);
  });
  EXPECT_EQ(0, res.status);
  EXPECT_EQ((Lines{"", at("r/f") + " is the same as [?]old/f. Moving it to " +
                           at("r-Twinsel-duplicates/f") + "."}),
            res.lines);
  EXPECT_EQ("x", readFile(at("r-Twinsel-duplicates/f")));
}

TEST_F(MoveDuplicate, DryRunPrintsTwoLinesAndTouchesNothing) {
  writeFile(at("r/a/f"), "x");
  const ChildResult res = runInChild([&] {
    // A dry run must return no actions; exit 7 makes a non-empty list visible in the status.
    if (!moveDuplicate(at("r"), at("r/a/f"), "KEPT", true, false).empty()) _exit(7);
  });
  EXPECT_EQ(0, res.status);
  EXPECT_EQ((Lines{"", at("r/a/f") + " is the same as KEPT. I would have tried to move it to " +
                           at("r-Twinsel-duplicates/a/f") + " but dry-run is enabled."}),
            res.lines);
  EXPECT_FALSE(exists(at("r-Twinsel-duplicates")));
  EXPECT_EQ("x", readFile(at("r/a/f")));
}

// A dangling link passes the existence check (links are followed), so only the rename
// itself can refuse it: that is the path of a target that appears after the check.
TEST_F(MoveDuplicate, ExistingTargetIsNeverReplaced) {
  struct Case {
    bool danglingLink;
    bool nonstop;
  };
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.danglingLink ? "link" : "file") +
                 (c.nonstop ? " nonstop" : " stop"));
    // Each combination of target kind and nonstop gets its own root, so the cases do not share a
    // tree.
    const std::string r = at(std::string("r") + (c.danglingLink ? "L" : "F") +
                             (c.nonstop ? "1" : "0"));
    const std::string target = r + "-Twinsel-duplicates/d/f";
    writeFile(r + "/d/f", "dup");
    std::filesystem::create_directories(r + "-Twinsel-duplicates/d");
    if (c.danglingLink) {
      // The link points at a relative name that does not exist, so a status query that follows it
      // finds nothing there.
      std::filesystem::create_symlink("nowhere", target);
    } else {
      writeFile(target, "earlier");
    }
    const ChildResult res = moveAndApply(r, r + "/d/f", c.nonstop);
    const std::string moving =
        r + "/d/f is the same as KEPT. Moving it to " + target + ".";
    if (c.nonstop) {
      EXPECT_EQ(0, res.status);
      EXPECT_EQ((Lines{"", moving,
                       "Target file " + target +
                           " exists but nonstop processing is enabled so I'll keep going."}),
                res.lines);
    } else {
      EXPECT_EQ(100, res.status);
      EXPECT_EQ((Lines{"", moving, "Target file " + target + " exists. Cannot continue."}),
                res.lines);
    }
    // In every case the duplicate stays in place and the earlier target, file or link, is
    // untouched.
    EXPECT_EQ("dup", readFile(r + "/d/f"));
    if (c.danglingLink) {
      EXPECT_TRUE(lstatOf(target).isSymlink());
    } else {
      EXPECT_EQ("earlier", readFile(target));
    }
  }
}

TEST_F(MoveDuplicate, FailedMoveIsFatalOrReportedAndTheParentModeComesBack) {
  for (const bool nonstop : {false, true}) {
    SCOPED_TRACE(nonstop ? "nonstop" : "stop");
    const std::string r = at(nonstop ? "r1" : "r0");
    writeFile(r + "/p/f", "dup");
    // The source parent lacks owner write permission, so the refused rename opens it and retries.
    setMode(r + "/p", 0555);
    // An earlier command's metadata pass left the mirror read-only.
    std::filesystem::create_directories(r + "-Twinsel-duplicates/p");
    // The read-only mirror makes the retry fail too, so the failure line follows the opening two
    // lines.
    setMode(r + "-Twinsel-duplicates/p", 0555);

    const ChildResult res = moveAndApply(r, r + "/p/f", nonstop);
    const std::string err = "rename " + r + "/p/f " + r +
                            "-Twinsel-duplicates/p/f: permission denied";
    ASSERT_EQ(3u, res.lines.size()) << ::testing::PrintToString(res.lines);
    if (nonstop) {
      EXPECT_EQ(0, res.status);
      EXPECT_EQ("Failed to move " + r + "/p/f but nonstop processing is enabled so I'll keep going: " +
                    err,
                res.lines[2]);
    } else {
      EXPECT_EQ(100, res.status);
      EXPECT_EQ("Failed to move " + r + "/p/f: " + err, res.lines[2]);
    }
    EXPECT_EQ("dup", readFile(r + "/p/f"));
    // The parent's mode came back after the failed retry, with and without nonstop.
    EXPECT_EQ(0555u, lstatOf(r + "/p").permissions());
  }
}

// The walk listed r/p; if r/p is a link by the time of the move, the file it leads to stays
// where it is, and the directory outside keeps its mode and time.
TEST_F(MoveDuplicate, ASourceDirectorySwappedForALinkIsNeverTheOneChanged) {
  const std::string r = at("r");
  writeFile(at("outside/f"), "outside");
  setMode(at("outside"), 0555);
  setTime(at("outside"), {1'222'333'444, 5});
  std::filesystem::create_directories(r);
  // r/p is a symbolic link to a directory outside the root, as if the listed directory had been
  // swapped after the walk.
  ASSERT_EQ(0, symlink(at("outside").c_str(), (r + "/p").c_str()));

  const ChildResult res = moveAndApply(r, r + "/p/f", false);
  EXPECT_EQ(100, res.status);
  ASSERT_FALSE(res.lines.empty());
  // The chain is opened without following links, so the move fails at r/p and names it.
  EXPECT_EQ("Failed to move " + r + "/p/f: " + r + "/p is a symbolic link", res.lines.back());
  EXPECT_EQ("outside", readFile(at("outside/f")));
  EXPECT_FALSE(exists(r + "-Twinsel-duplicates/p/f"));
  EXPECT_EQ(0555u, lstatOf(at("outside")).permissions());
  EXPECT_EQ((Timestamp{1'222'333'444, 5}), lstatOf(at("outside")).modTime);
}

}  // namespace
