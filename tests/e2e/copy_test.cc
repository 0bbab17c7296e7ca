// copynew, copyallnew, scancopynew and scancopyallnew on real trees: which files are copied
// where, with which modes and times, the exact lines, and that nothing is ever replaced or
// left half-copied.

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

}  // namespace
