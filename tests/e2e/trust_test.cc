// What people who run the program as root on shared trees and backup drives rely on:
// nothing is written outside the trees through a planted link, a kill leaves a read-only
// directory as it was, a saved state is never readable by more people than the old one, and
// a failed flush of copies or of a save is reported rather than taken for success.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

// strace words that make the N-th call of `syscall` (counted per thread) do `what`: a
// signal ("signal=SIGKILL") or a failure ("error=EIO").
std::vector<std::string> inject(const std::string& syscall, const std::string& what, int n = 1) {
  return {"strace", "-f", "-qq", "-o", "/dev/null",
          "-e", "trace=" + syscall,
          "-e", "inject=" + syscall + ":" + what + ":when=" + std::to_string(n)};
}

class Trust : public EndToEnd {};

TEST_F(Trust, ALinkPlantedInTheDuplicatesTreeSendsNothingOutside) {
  const std::string d = at("D"), dups = at("D-Twinsel-duplicates"), elsewhere = at("elsewhere");
  writeFile(d + "/a", "same");
  writeFile(d + "/sub/x/b", "same");
  makeDirs(dups);
  makeDirs(elsewhere);
  setModTime(elsewhere, {1'000'000'000, 1});
  const uint32_t mode = modeOf(elsewhere);
  ASSERT_EQ(0, symlink(elsewhere.c_str(), (dups + "/sub").c_str()));

  const RunResult r = runBinary({"threads", "1", "keep", "shallow", "scancleanup", d});
  EXPECT_EQ(100, r.status);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ("Cannot create parent directory " + dups + "/sub/x: " + dups +
                "/sub is a symbolic link",
            r.lines.back());
  EXPECT_EQ(Lines{}, listTree(elsewhere));
  EXPECT_EQ(mode, modeOf(elsewhere));
  EXPECT_EQ((FileTime{1'000'000'000, 1}), modTimeOf(elsewhere));
  EXPECT_EQ("same", readFile(d + "/sub/x/b"));
}

TEST_F(Trust, ALinkPlantedInTheCopyTargetSendsNothingOutside) {
  const std::string src = at("SRC"), dst = at("DST"), out = at("out");
  writeFile(src + "/sub/f", "data");
  setMode(src + "/sub", 0751);
  makeDirs(dst);
  makeDirs(out);
  setMode(out, 0700);
  setModTime(out, {1'000'000'000, 2});
  ASSERT_EQ(0, symlink(out.c_str(), (dst + "/sub").c_str()));

  const RunResult r = runBinary({"copynew", src, dst});
  EXPECT_EQ(100, r.status);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ("Cannot create parent directory " + dst + "/sub: " + dst + "/sub is a symbolic link",
            r.lines.back());
  EXPECT_EQ(Lines{}, listTree(out));
  EXPECT_EQ(0700u, modeOf(out));
  EXPECT_EQ((FileTime{1'000'000'000, 2}), modTimeOf(out));
}

// Root can always rename out of a read-only directory, so it never opens one: a kill at the
// rename leaves the directory exactly as it was. An unprivileged run opens it only for the
// retry after a refused rename.
TEST_F(Trust, AKillAtTheMoveLeavesAReadOnlyDirectoryAsItWas) {
  struct Case {
    bool asNobody;
    int killAtRename;
    uint32_t modeAfterKill;
  };
  const Case cases[] = {{false, 1, 0555}, {true, 1, 0555}, {true, 2, 0700}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string r = at("R" + std::to_string(n++));
    writeFile(r + "/a", "same");
    writeFile(r + "/ro/b", "same");
    writeFile(r + "/ro/other", "other");
    if (c.asNobody) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(r)) {
        ASSERT_EQ(0, lchown(e.path().c_str(), 65534, 65534));
      }
      ASSERT_EQ(0, lchown(r.c_str(), 65534, 65534));
    }
    setMode(r + "/ro", 0555);
    RunOptions options;
    options.asNobody = c.asNobody;
    options.prefix = inject("renameat2", "signal=SIGKILL", c.killAtRename);
    const RunResult killed =
        runBinary({"threads", "1", "keep", "shallow", "scancleanup", r}, options);
    EXPECT_EQ(128 + SIGKILL, killed.status) << r;
    EXPECT_EQ(c.modeAfterKill, modeOf(r + "/ro")) << r;
    EXPECT_EQ("same", readFile(r + "/ro/b")) << r;
  }
}

TEST_F(Trust, TheTemporaryFileOfASaveIsNoMoreReadableThanTheFileItReplaces) {
  writeFile(at("R/f"), "f");
  writeFile(at("s.tsd"), "");
  setMode(at("s.tsd"), 0600);
  // Killed when the finished temporary file is given the old file's exact mode.
  RunOptions options;
  options.prefix = inject("fchmod", "signal=SIGKILL");
  const RunResult r = runBinary({"scan", at("R"), "save", at("s.tsd")}, options);
  EXPECT_EQ(128 + SIGKILL, r.status);
  int temporaries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root)) {
    const std::string name = e.path().filename();
    if (!name.starts_with(".twinsel-save-")) continue;
    ++temporaries;
    EXPECT_EQ(0u, modeOf(e.path()) & 077) << name << " is readable by others";
  }
  EXPECT_EQ(1, temporaries);
  EXPECT_EQ("", readFile(at("s.tsd")));
  EXPECT_EQ(0600u, modeOf(at("s.tsd")));
}

// Copies are flushed to the disk before the command says it has finished, and a save's new
// name is flushed with its directory: a failure of either is not taken for success.
TEST_F(Trust, AFailedFlushOfCopiesOrOfASaveIsReported) {
  writeFile(at("SRC/f"), "data");
  makeDirs(at("DST"));
  RunOptions options;
  options.prefix = inject("syncfs", "error=EIO");
  RunResult r = runBinary({"copynew", at("SRC"), at("DST")}, options);
  EXPECT_EQ(100, r.status);
  EXPECT_EQ("Failed to copy to " + at("DST") + ": syncfs " + at("DST") + ": input/output error",
            r.lines.back());
  EXPECT_EQ("data", readFile(at("DST/f")));

  r = runBinary({"nonstop", "copynew", at("SRC"), at("DST2")}, options);
  EXPECT_EQ(0, r.status);
  EXPECT_TRUE(std::find(r.lines.begin(), r.lines.end(),
                        "Failed to copy to " + at("DST2") +
                            " but nonstop processing is enabled so I'll keep going: syncfs " +
                            at("DST2") + ": input/output error") != r.lines.end())
      << r.out;

  // The second fsync of a save is the one of its directory, after the rename: the new file
  // has replaced the old one, so the message says so rather than that the save failed.
  writeFile(at("s.tsd"), "");
  options.prefix = inject("fsync", "error=EIO", 2);
  r = runBinary({"scan", at("SRC"), "save", at("s.tsd")}, options);
  EXPECT_EQ(100, r.status);
  EXPECT_EQ("Saved known files to " + at("s.tsd") +
                ", but the new file may not be on the disk yet: fsync " + root +
                ": input/output error",
            r.lines.back());
  EXPECT_TRUE(readFile(at("s.tsd")).ends_with(" P " + at("SRC/f") + "\n"))
      << "the new file is in place";
}

}  // namespace
