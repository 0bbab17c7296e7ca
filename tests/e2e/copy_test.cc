// copynew, copyallnew, scancopynew and scancopyallnew on real trees: which files are copied
// where, with which modes and times, the exact lines, and that nothing is ever replaced or
// left half-copied.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

class CopyCommands : public EndToEnd {
 protected:
  std::string copyingLine(const std::string& file, const std::string& target) {
    return "Copying never seen before file " + file + " to " + target + ".";
  }
};

TEST_F(CopyCommands, CopiesNeverSeenContentsOnceOrEveryTime) {
  const std::string a = at("A"), s = at("S");
  writeFile(a + "/seen", "seen");
  writeFile(s + "/1/same", "same");
  writeFile(s + "/2/same-too", "same");
  writeFile(s + "/2/seen-again", "seen");
  writeFile(s + "/new", "new");

  const RunResult all = runBinary({"scan", a, "copyallnew", s, at("T2")});
  EXPECT_EQ(0, all.status) << all.out;
  EXPECT_EQ((Lines{"d 1/", "d 2/", "f 1/same same", "f 2/same-too same", "f new new"}),
            listTree(at("T2")));

  const RunResult r = runBinary({"threads", "1", "scan", a, "copynew", s, at("T1")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"d 1/", "f 1/same same", "f new new"}), listTree(at("T1")));
  EXPECT_EQ(
      (Lines{"Will be using 1 hashing thread from now on.", "Starting the scanning of " + a + "...",
             "Finished the scanning of " + a + ".",
             "Starting the copying of new files from " + s + " to " + at("T1") + "...", "",
             copyingLine(s + "/1/same", at("T1/1/same")), "", copyingLine(s + "/new", at("T1/new")),
             "Applying permissions and modification dates to 4 directories.",
             "Finished the copying of new files from " + s + ".", "No more commands to execute."}),
      r.lines);
}

TEST_F(CopyCommands, ScancopynewCopiesOneOfThreeCopiesAndRemembersIt) {
  const std::string s = at("S");
  for (const char* name : {"/a", "/b/c", "/d/e/f"}) writeFile(s + name, "thrice");
  const RunResult r =
      runBinary({"threads", "1", "scancopynew", s, at("T"), "copynew", s, at("T2")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(Lines{"f a thrice"}, listTree(at("T")));
  EXPECT_FALSE(pathExists(at("T2")));
  EXPECT_EQ(1, std::count(r.lines.begin(), r.lines.end(), copyingLine(s + "/a", at("T/a"))))
      << r.out;
}

TEST_F(CopyCommands, RelativeRootsPrintAbsolutePaths) {
  writeFile(at("S/x"), "x");
  RunOptions inRoot;
  inRoot.cwd = root;
  const RunResult r = runBinary({"copynew", "S", "T"}, inRoot);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"Starting the copying of new files from S to T...", "",
                   copyingLine(at("S/x"), at("T/x")),
                   "Applying permissions and modification dates to 2 directories.",
                   "Finished the copying of new files from S.", "No more commands to execute."}),
            r.lines);
  EXPECT_EQ("x", readFile(at("T/x")));
}

TEST_F(CopyCommands, CopiesKeepModesAndTimesOfFilesAndDirectories) {
  const std::string s = at("S");
  struct Entry {
    std::string rel;
    uint32_t mode;
    FileTime time;
  };
  const Entry files[] = {{"d1/d2/read-only", 0444, {1'500'000'000, 123'456'789}},
                         {"d1/setuid", 04755, {1'400'000'000, 1}}};
  // Directories last: writing the files changes their times.
  const Entry dirs[] = {{"d1/d2", 0555, {1'300'000'000, 999'999'999}},
                        {"d1", 0750, {1'200'000'000, 5}},
                        {"", 0705, {1'100'000'000, 0}}};
  for (const Entry& f : files) {
    writeFile(s + "/" + f.rel, f.rel);
    setMode(s + "/" + f.rel, f.mode);
    setModTime(s + "/" + f.rel, f.time);
  }
  for (const Entry& d : dirs) {
    setMode(s + "/" + d.rel, d.mode);
    setModTime(s + "/" + d.rel, d.time);
  }
  const RunResult r = runBinary({"copynew", s, at("T")});
  EXPECT_EQ(0, r.status) << r.out;
  for (const auto& list : {std::vector<Entry>(std::begin(files), std::end(files)),
                           std::vector<Entry>(std::begin(dirs), std::end(dirs))}) {
    for (const Entry& e : list) {
      const std::string copy = at("T/" + e.rel);
      EXPECT_EQ(e.mode, modeOf(copy)) << copy;
      EXPECT_EQ(e.time, modTimeOf(copy)) << copy;
    }
  }
  EXPECT_EQ("d1/d2/read-only", readFile(at("T/d1/d2/read-only")));
}

TEST_F(CopyCommands, DryRunOnlyPrints) {
  writeFile(at("S/sub/x"), "x");
  const RunResult r = runBinary({"dry", "copyallnew", at("S"), at("T")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"",
                   "Would have copied never seen before file " + at("S/sub/x") + " to " +
                       at("T/sub/x") + " but dry-run is enabled.",
                   "Finished the copying of of all copies of new files from " + at("S") + "."}),
            Lines(r.lines.end() - 4, r.lines.end() - 1));
  EXPECT_FALSE(pathExists(at("T")));
}

TEST_F(CopyCommands, AnExistingTargetIsNeverReplaced) {
  writeFile(at("S/a"), "new a");
  writeFile(at("S/b"), "new b");
  writeFile(at("T/a"), "old a");
  const std::string exists = "Target file " + at("T/a");

  const RunResult fatal = runBinary({"threads", "1", "copynew", at("S"), at("T")});
  EXPECT_EQ(100, fatal.status);
  EXPECT_EQ((Lines{"", copyingLine(at("S/a"), at("T/a")), exists + " exists. Cannot continue."}),
            Lines(fatal.lines.begin() + 2, fatal.lines.end()));
  EXPECT_EQ((Lines{"f a old a"}), listTree(at("T")));

  const RunResult nonstop = runBinary({"nonstop", "threads", "1", "copynew", at("S"), at("T")});
  EXPECT_EQ(0, nonstop.status) << nonstop.out;
  const Lines want = {"",
                      copyingLine(at("S/a"), at("T/a")),
                      exists + " exists but nonstop processing is enabled so I'll keep going.",
                      "Failed to copy " + at("S/a") +
                          " but nonstop processing is enabled so I'll keep going: " + "open " +
                          at("T/a") + ": file exists",
                      "",
                      copyingLine(at("S/b"), at("T/b"))};
  EXPECT_EQ(want, Lines(nonstop.lines.begin() + 3, nonstop.lines.begin() + 9)) << nonstop.out;
  EXPECT_EQ((Lines{"f a old a", "f b new b"}), listTree(at("T")));
}

TEST_F(CopyCommands, ACopyThatFailsPartWayLeavesNoFile) {
  writeFile(at("S/big"), std::string(200'000, 'b'));
  writeFile(at("S/small"), "small");
  RunOptions limited;
  limited.prefix = {"prlimit", "--fsize=8192"};
  const RunResult r = runBinary({"nonstop", "threads", "1", "copynew", at("S"), at("T")}, limited);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(r.lines.end(),
            std::find(r.lines.begin(), r.lines.end(),
                      "Failed to copy " + at("S/big") +
                          " but nonstop processing is enabled so I'll keep going: write " +
                          at("T/big") + ": file too large"))
      << r.out;
  EXPECT_EQ((Lines{"f small small"}), listTree(at("T")));

  const RunResult fatal = runBinary({"threads", "1", "copynew", at("S"), at("T2")}, limited);
  EXPECT_EQ(100, fatal.status);
  EXPECT_EQ("Failed to copy " + at("S/big") + ": write " + at("T2/big") + ": file too large",
            fatal.lines.back());
  EXPECT_EQ(Lines{}, listTree(at("T2")));
}

TEST_F(CopyCommands, ALinkGivenAsRootIsNotFollowed) {
  writeFile(at("S/x"), "x");
  ASSERT_EQ(0, symlink(at("S").c_str(), at("L").c_str()));
  const RunResult r = runBinary({"copyallnew", at("L"), at("T")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_FALSE(pathExists(at("T")));
}

TEST_F(CopyCommands, OverlappingRootsCopyAFileOnce) {
  writeFile(at("S/sub/x"), "x");
  const RunResult r =
      runBinary({"copyallnew", at("S"), "and", at("S/sub"), "and", at("S"), at("T")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"d sub/", "f sub/x x"}), listTree(at("T")));
}

// A file given as its own root goes to the target root itself. The directory above the
// target root mirrors nothing: it keeps its mode, its time is that of its new entry, and
// no metadata pass runs.
TEST_F(CopyCommands, AFileGivenAsRootLeavesTheDirectoryAboveTheTargetAlone) {
  writeFile(at("S/photo"), "photo");
  setMode(at("S"), 0700);
  setModTime(at("S"), {1'000'000'000, 1});
  makeDirs(at("Backup"));
  setMode(at("Backup"), 0755);
  const RunResult r = runBinary({"copynew", at("S/photo"), at("Backup/photo")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"Starting the copying of new files from " + at("S/photo") + " to " +
                       at("Backup/photo") + "...",
                   "", copyingLine(at("S/photo"), at("Backup/photo")),
                   "Finished the copying of new files from " + at("S/photo") + ".",
                   "No more commands to execute."}),
            r.lines);
  EXPECT_EQ("photo", readFile(at("Backup/photo")));
  EXPECT_EQ(0755u, modeOf(at("Backup")));
  EXPECT_NE((FileTime{1'000'000'000, 1}), modTimeOf(at("Backup")));  // its new entry's time
}

TEST_F(CopyCommands, AwkwardNamesAreCopiedAndPrintedByteForByte) {
  const std::string names[] = {"with  spaces ", "line\nfeed", "ends in cr\r", "\xff\xfe latin"};
  for (const std::string& name : names) writeFile(at("S/d " + name + "/" + name), name);
  const RunResult r = runBinary({"copyallnew", at("S"), at("T")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(listTree(at("S")), listTree(at("T")));
  for (const std::string& name : names) {
    const std::string rel = "d " + name + "/" + name;
    EXPECT_NE(std::string::npos, r.out.find("\n" + copyingLine(at("S/" + rel), at("T/" + rel)) +
                                            "\n"))
        << testing::PrintToString(name);
  }
}

// A target directory that the user may not write to: the copy fails with the target's name
// in the text, and nothing is left in the directory.
TEST_F(CopyCommands, ATargetDirectoryWithoutWritePermissionTakesNothing) {
  writeFile(at("S/d/x"), "x");
  writeFile(at("S/y"), "y");
  makeDirs(at("T/d"));
  setMode(at("T"), 0777);
  setMode(at("T/d"), 0555);
  RunOptions nobody;
  nobody.asNobody = true;
  const RunResult r =
      runBinary({"nonstop", "threads", "1", "copynew", at("S"), at("T")}, nobody);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(r.lines.end(), std::find(r.lines.begin(), r.lines.end(),
                                     "Failed to copy " + at("S/d/x") +
                                         " but nonstop processing is enabled so I'll keep going: "
                                         "open " + at("T/d/x") + ": permission denied"))
      << r.out;
  EXPECT_EQ((Lines{"d d/", "f y y"}), listTree(at("T")));
}


// The issue's own case: a file edited in place has a new content, whose copy fails on the
// older copy at the target path. Under nonstop the run goes on, but the new content is not
// recorded as backed up: the saved state stays as it was.
TEST_F(CopyCommands, ACopyThatFailedUnderNonstopIsNotSavedAsBackedUp) {
  writeFile(at("S/docs/a.txt"), "v1\n");
  const std::string state = at("s.tsd");
  RunResult r = runBinary({"scancopynew", at("S"), at("T"), "save", state});
  ASSERT_EQ(0, r.status) << r.out;
  const std::string first = readFile(state);
  writeFile(at("S/docs/a.txt"), "v2\n");
  r = runBinary({"nonstop", "load", state, "scancopynew", at("S"), at("T"), "save", state});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(r.lines.end(), std::find(r.lines.begin(), r.lines.end(),
                                     "Failed to copy " + at("S/docs/a.txt") +
                                         " but nonstop processing is enabled so I'll keep "
                                         "going: open " +
                                         at("T/docs/a.txt") + ": file exists"))
      << r.out;
  EXPECT_EQ(first, readFile(state)) << "the state claims a backup of v2";
  EXPECT_EQ((Lines{"d docs/", "f docs/a.txt v1\n"}), listTree(at("T")));
}

// Two files of one content, the first of which cannot be copied: the second is copied in
// its place and saved, also by the commands that copy only the first file of a content.
TEST_F(CopyCommands, AfterAFailedCopyTheNextFileWithThatContentIsCopied) {
  writeFile(at("S/1"), "same");
  writeFile(at("S/2"), "same");
  writeFile(at("T/1"), "other");
  const RunResult r =
      runBinary({"nonstop", "threads", "1", "scancopynew", at("S"), at("T"), "save", at("s.tsd")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"f 1 other", "f 2 same"}), listTree(at("T")));
  const std::string saved = readFile(at("s.tsd"));
  EXPECT_TRUE(saved.ends_with(" P " + at("S/2") + "\n")) << saved;
}

// A target that an interrupted run left with exactly the source's bytes counts as the copy
// and enters the state; one line says so, and the file is left as it is.
TEST_F(CopyCommands, ATargetHoldingTheSameBytesCountsAsCopied) {
  writeFile(at("S/a"), "alpha");
  writeFile(at("T/a"), "alpha");
  setMode(at("T/a"), 0600);
  const RunResult r =
      runBinary({"threads", "1", "scancopynew", at("S"), at("T"), "save", at("s.tsd")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"", copyingLine(at("S/a"), at("T/a")),
                   "Target file " + at("T/a") + " already holds the contents of " + at("S/a") +
                       ": counted as copied."}),
            Lines(r.lines.begin() + 2, r.lines.begin() + 5))
      << r.out;
  EXPECT_EQ(0600u, modeOf(at("T/a"))) << "the file was written";
  EXPECT_TRUE(readFile(at("s.tsd")).ends_with(" P " + at("S/a") + "\n"));
}

// The copy reads the very file that was hashed. The program is stopped as it looks at the
// target root for the first file, after the hash: then a source folder swapped for a link to files
// outside the tree, or a file put in place of the one hashed, is not copied, and its
// content is not recorded.
TEST_F(CopyCommands, ASourceChangedBetweenTheHashAndTheCopyIsNotCopied) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string err;
  };
  const Case cases[] = {
      {"a folder swapped for a link",
       [&] {
         std::filesystem::rename(at("S/a"), at("S/a.real"));
         ASSERT_EQ(0, symlink(at("outside/a").c_str(), at("S/a").c_str()));
       },
       at("S/a") + " is a symbolic link"},
      {"a file renamed over",
       [&] {
         writeFile(at("S/a/f.next"), "SECRET");
         std::filesystem::rename(at("S/a/f.next"), at("S/a/f"));
       },
       at("S/a/f") + " changed after it was hashed"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(at("S"));
    std::filesystem::remove_all(at("D"));
    std::filesystem::remove(at("s.tsd"));
    writeFile(at("S/a/f"), "public\n");
    writeFile(at("outside/a/f"), "SECRET\n");
    RunResult r;
    // The check of the script looks at the target as given, "D"; the copy of the file looks
    // at its absolute path after the hash, before the source is opened.
    const std::string scratch = at("scratch-" + std::to_string(&c - cases));
    makeDirs(scratch);
    r.status = runStoppedAt({"nonstop", "threads", "1", "scancopynew", at("S"), "D", "save",
                             at("s.tsd")},
                            root, at("D"), statusCalls, 1, scratch, c.change, r.lines);
    if (r.status < 0) continue;
    r.out.clear();
    for (const std::string& line : r.lines) r.out += line + "\n";
    EXPECT_EQ(0, r.status) << c.name << "\n" << r.out;
    EXPECT_NE(r.lines.end(),
              std::find(r.lines.begin(), r.lines.end(),
                        "Failed to copy " + at("S/a/f") +
                            " but nonstop processing is enabled so I'll keep going: " + c.err))
        << c.name << "\n" << r.out;
    EXPECT_TRUE(filesBelow(at("D")).empty()) << c.name;
    EXPECT_EQ("", readFile(at("s.tsd"))) << c.name << ": a content was recorded";
  }
}

// Run as root over a user's tree, a copy owned by root must not keep the set-user-ID and
// set-group-ID bits of a user's program; a file that root owns keeps them.
TEST_F(CopyCommands, ACopyOwnedBySomeoneElseLosesItsSetIdBits) {
  if (geteuid() != 0) GTEST_SKIP() << "only root copies files that others own";
  writeFile(at("S/users"), "#!/bin/sh\nid\n");
  writeFile(at("S/roots"), "#!/bin/sh\nid -u\n");
  writeFile(at("S/group"), "#!/bin/sh\nid -g\n");
  ASSERT_EQ(0, chown(at("S/users").c_str(), 65534, 65534));
  ASSERT_EQ(0, chown(at("S/group").c_str(), 0, 65534));
  for (const char* name : {"S/users", "S/roots", "S/group"}) setMode(at(name), 06755);
  const RunResult r = runBinary({"copynew", at("S"), at("T")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0755u, modeOf(at("T/users")));
  EXPECT_EQ(0755u, modeOf(at("T/group")));
  EXPECT_EQ(06755u, modeOf(at("T/roots")));
}

// A target that is the source directory itself, under any spelling, would take each source
// file for its own copy. Where the script names one that exists, the check of the script
// refuses it; a tree of hard links of the source is no copy of it either.
TEST_F(CopyCommands, TheSourceItselfIsNeverItsOwnCopy) {
  writeFile(at("S/a"), "alpha");
  writeFile(at("S/d/b"), "bravo");
  ASSERT_EQ(0, symlink(at("S").c_str(), at("L").c_str()));
  ASSERT_EQ(0, symlink(".", at("here").c_str()));
  ASSERT_EQ(0, std::system(("cp -al '" + at("S") + "' '" + at("H") + "'").c_str()));
  makeDirs(at("B"));
  struct Unmount {
    std::string path;
    bool mounted = false;
    ~Unmount() {
      if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
  } bind{at("B")};
  bind.mounted = mount(at("S").c_str(), at("B").c_str(), nullptr, MS_BIND, nullptr) == 0;
  const std::string refused = "Cannot copy " + at("S") + " to ";
  struct Case {
    std::string target;
    int status;
    Lines last;
  };
  const Case cases[] = {
      {at("S"), 4, {refused + at("S") + ": they are the same directory."}},
      {at("S/./"), 4, {refused + at("S") + ": they are the same directory."}},
      {at("B"), 4, {refused + at("B") + ": they are the same directory."}},
      {at("L"), 4, {refused + at("L") + ": they are the same directory."}},
      {at("here/S"), 4, {refused + at("here/S") + ": they are the same directory."}},
      {at("H"),
       0,
       {"Target file " + at("H/a") + " exists but nonstop processing is enabled so I'll keep going.",
        "Failed to copy " + at("S/a") + " but nonstop processing is enabled so I'll keep going: " +
            "open " + at("H/a") + ": file exists"}},
  };
  for (const Case& c : cases) {
    if (c.target == at("B") && !bind.mounted) {
      std::cout << "bind mounts are refused here: that spelling is not tried\n";
      continue;
    }
    std::filesystem::remove(at("s.tsd"));
    const RunResult r = runBinary(
        {"nonstop", "threads", "1", "scancopynew", at("S"), c.target, "save", at("s.tsd")});
    EXPECT_EQ(c.status, r.status) << c.target << "\n" << r.out;
    const auto found = std::search(r.lines.begin(), r.lines.end(), c.last.begin(), c.last.end());
    EXPECT_NE(r.lines.end(), found) << c.target << "\n" << r.out;
    EXPECT_EQ(r.out.find("counted as copied"), std::string::npos) << c.target;
    if (pathExists(at("s.tsd"))) {
      EXPECT_EQ("", readFile(at("s.tsd"))) << c.target << ": the source recorded as its copy";
    }
  }
  EXPECT_EQ((Lines{"d d/", "f a alpha", "f d/b bravo"}), listTree(at("S")));
}

// A target that appears only after the check of the script is refused at its first file.
TEST_F(CopyCommands, ATargetThatBecomesTheSourceLaterIsRefusedAtItsFirstFile) {
  writeFile(at("X/x"), "x");
  const RunResult r =
      runBinary({"copynew", at("X"), at("T"), "wait", "scancopynew", at("T"), at("T")});
  EXPECT_EQ(100, r.status) << r.out;
  EXPECT_EQ("Cannot copy " + at("T") + " to " + at("T") + ": they are the same directory.",
            r.lines.back());
  EXPECT_EQ((Lines{"f x x"}), listTree(at("T")));
}

// A source rewritten in place while it is copied would give a backup that mixes two
// versions. The program is stopped as the copy's first read of the file's bytes returns,
// its first mebibyte, and the file is rewritten there: the copy is refused, leaves
// nothing, records nothing, and the next run copies the new bytes.
TEST_F(CopyCommands, ASourceRewrittenDuringItsCopyIsNotCopied) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  std::string before(4 << 20, 'o'), after(4 << 20, 'n');
  for (size_t i = 0; i < before.size(); i += 4096) before[i] = static_cast<char>(i / 4096);
  writeFile(at("S/big"), before);
  const Lines args = {"nonstop", "threads", "1", "scancopynew", at("S"), at("T"),
                      "save", at("s.tsd")};
  Lines lines;
  const int status = runStoppedAt(args, root, at("S/big"), "pread64", 1, root, [&] {
    const std::string rewrite = "dd if=/dev/zero bs=1M count=4 conv=notrunc status=none of='" +
                                at("S/big") + "'";
    ASSERT_EQ(0, std::system(rewrite.c_str()));
  }, lines);
  ASSERT_LE(0, status);
  EXPECT_EQ(0, status);
  EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                   "Failed to copy " + at("S/big") +
                                       " but nonstop processing is enabled so I'll keep going: " +
                                       at("S/big") + " changed after it was hashed"));
  EXPECT_EQ(Lines{}, listTree(at("T"))) << "a copy or a temporary was left";
  EXPECT_EQ("", readFile(at("s.tsd")));
  const RunResult next = runBinary(args);
  EXPECT_EQ(0, next.status) << next.out;
  EXPECT_TRUE(readFile(at("T/big")) == std::string(4 << 20, '\0'));
}

// A file that is gone by the time it is copied (a temporary file, or one whose directory
// was removed) is no failure of the backup: one line, nothing recorded for it, the other
// files copied and the state saved. The program is stopped at the walk's status query of the
// file, and the file or its directory removed there; the cache gives its digest.
TEST_F(CopyCommands, AVanishedSourceIsSkippedAndTheBackupGoesOn) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  struct Case {
    std::string name, file, removed;
  };
  const Case cases[] = {{"the file", "S/d/tmp", "S/d/tmp"}, {"its folder", "S/d/tmp", "S/d"}};
  for (const Case& c : cases) {
    for (const char* path : {"S", "T", "s.tsd", "c.db"}) std::filesystem::remove_all(at(path));
    const std::string scratch = at("scratch-" + c.name);
    makeDirs(scratch);
    writeFile(at("S/keep"), "keep");
    writeFile(at(c.file), "temporary");
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));  // settled for the cache
    ASSERT_EQ(0, runBinary({"cache", at("c.db"), "scan", at("S")}).status);
    Lines lines;
    const int status = runStoppedAt(
        {"threads", "1", "cache", at("c.db"), "scancopynew", at("S"), at("T"), "save",
         at("s.tsd")},
        root, at(c.file), statusCalls, 1, scratch,
        [&] { std::filesystem::remove_all(at(c.removed)); }, lines);
    ASSERT_LE(0, status) << c.name;
    EXPECT_EQ(0, status) << c.name;
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(),
                                     at(c.file) + " vanished before it was copied."))
        << c.name;
    EXPECT_EQ((Lines{"f keep keep"}), listTree(at("T"))) << c.name;
    const std::string saved = readFile(at("s.tsd"));
    EXPECT_TRUE(saved.ends_with(" P " + at("S/keep") + "\n")) << c.name << "\n" << saved;
    EXPECT_EQ(std::string::npos, saved.find(at(c.file))) << c.name;
  }
}

// A sparse file is copied with its holes: the copy takes about the room of the data, holds
// the same bytes, and its content's digest covers every byte, holes read as zeros.
TEST_F(CopyCommands, ASparseFileIsCopiedWithItsHoles) {
  const std::string source = at("S/sparse");
  writeFile(source, "");
  std::string make = "truncate -s 64M '" + source + "'";
  for (const int mib : {1, 20, 63}) {
    make += " && dd if=/dev/urandom bs=4k count=8 conv=notrunc status=none seek=" +
            std::to_string(mib * 256) + " of='" + source + "'";
  }
  ASSERT_EQ(0, std::system(make.c_str()));
  const RunResult r = runBinary({"scancopynew", at("S"), at("T"), "save", at("s.tsd")});
  EXPECT_EQ(0, r.status) << r.out;
  struct stat from, to;
  ASSERT_EQ(0, stat(source.c_str(), &from));
  ASSERT_EQ(0, stat(at("T/sparse").c_str(), &to));
  EXPECT_EQ(from.st_size, to.st_size);
  EXPECT_LE(to.st_blocks, from.st_blocks + 2048) << "the holes were written";
  EXPECT_LT(to.st_blocks * 512, from.st_size / 8);
  EXPECT_TRUE(readFile(source) == readFile(at("T/sparse")));
  FILE* sum = popen(("sha256sum '" + source + "'").c_str(), "r");
  ASSERT_NE(nullptr, sum);
  char digest[65] = {};
  ASSERT_EQ(64u, fread(digest, 1, 64, sum));
  pclose(sum);
  EXPECT_EQ(std::string(digest) + " P " + source + "\n", readFile(at("s.tsd")));
}

}  // namespace
