/*
 * Tests copyFile, copyOpenFile and copyNew on real files in a temporary directory. CopyFileTest
 * checks contents, mode, times, refusals, write and close failures, and holes. CopyNewTest builds
 * a source tree under s with its own directory modes and times, then checks the lines copyNew
 * prints, the tree made under t, the returned directory actions and the digest recorded in
 * `copied`. Any call that may panic, or whose printed lines are checked, runs through runInChild,
 * which returns the child's exit status and captured lines. The fixture's `written` and `copied`
 * are filled in that child.
 */
#include "copying/copy_new.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "copying/copy_source.h"
#include "sys/scoped.h"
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

// Names are sorted so comparisons do not depend on directory order; the tests use this to prove
// that no temporary file is left beside a target.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CopyFileTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // copyFile makes no directories (the t/no/dir case fails), so the target directory must
    // already exist.
    std::filesystem::create_directory(at("t"));
  }
};

TEST_F(CopyFileTest, KeepsContentsModeAndModificationTime) {
  struct Case {
    uint32_t mode;
    size_t size;
  };
  // 3 MiB crosses any copy chunk; 0444 must not stop the writing.
  const Case cases[] = {{0444, 10}, {04755, 3 << 20}, {02750, 0}, {01777, 1}, {0600, 70000}};
  for (const Case& c : cases) {
    const std::string source = at("s-" + std::to_string(c.mode));
    const std::string target = at("t/" + std::to_string(c.mode));
    std::string contents(c.size, '\0');
    // Adding i / 251 shifts the pattern every 251 bytes, so blocks at different offsets hold
    // different bytes and a misplaced chunk changes the contents.
    for (size_t i = 0; i < c.size; ++i) contents[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(source, contents);
    setMode(source, c.mode);
    // A nonzero nanosecond part checks that sub-second precision survives the copy.
    const Timestamp modTime{1'500'000'000, 123'456'789};
    setTime(source, modTime);
    // Taken before the copy: the copy's access time must be at least this second, not the source's
    // time.
    const Timestamp before = wallClockNow();
    std::string err;
    ASSERT_TRUE(copyFile(source, target, err)) << err;
    EXPECT_TRUE(contents == readFile(target)) << std::oct << c.mode;
    const FileInfo info = lstatOf(target);
    EXPECT_TRUE(info.isRegular());
    EXPECT_EQ(c.mode, info.permissions()) << std::oct << c.mode;
    EXPECT_EQ(modTime, info.modTime) << std::oct << c.mode;
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_GE(st.st_atim.tv_sec, before.sec) << "the access time is that of the copy";
  }
  // One name per case: every temporary was renamed to its target.
  EXPECT_EQ(std::size(cases), namesIn(at("t")).size()) << "no temporary file is left";
}

// The walk never hands over a link; a file swapped for one since then is not followed, so a
// link planted in the source cannot copy a file from elsewhere into the backup.
TEST_F(CopyFileTest, ASourceThatBecameALinkIsNotFollowed) {
  writeFile(at("real"), "real contents");
  // A relative link resolves in its own directory, so it points at "real". The path-based stat in
  // copyFile follows it and finds a regular file; only the no-follow open refuses it, as the error
  // text shows.
  ASSERT_EQ(0, symlink("real", at("link").c_str()));
  std::string err;
  EXPECT_FALSE(copyFile(at("link"), at("t/copy"), err));
  EXPECT_EQ("open " + at("link") + ": too many levels of symbolic links", err);
  EXPECT_TRUE(namesIn(at("t")).empty());
}

TEST_F(CopyFileTest, RefusesWithoutLeavingAnythingBehind) {
  ASSERT_EQ(0, mkfifo(at("fifo").c_str(), 0600));
  std::filesystem::create_directory(at("dir"));
  writeFile(at("file"), "new");
  writeFile(at("t/taken"), "old");
  // A dangling link still counts as an existing target, because the name itself is checked, not
  // what it points to.
  ASSERT_EQ(0, symlink("nowhere", at("t/dangling").c_str()));
  struct Case {
    std::string source, target, err;
  };
  // A fifo and a directory fail the regular-file check before any open, so nothing waits on a fifo
  // writer. "gone" fails at stat. A missing target directory fails opening the parent, and the
  // error names the target.
  const Case cases[] = {
      {at("fifo"), at("t/x"), at("fifo") + " is not a regular file"},
      {at("dir"), at("t/x"), at("dir") + " is not a regular file"},
      {at("gone"), at("t/x"), "stat " + at("gone") + ": no such file or directory"},
      {at("file"), at("t/taken"), "open " + at("t/taken") + ": file exists"},
      {at("file"), at("t/dangling"), "open " + at("t/dangling") + ": file exists"},
      {at("file"), at("t/no/dir"), "open " + at("t/no/dir") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_FALSE(copyFile(c.source, c.target, err)) << c.target;
    EXPECT_EQ(c.err, err);
  }
  // Every refusal left t exactly as it was.
  EXPECT_EQ((std::vector<std::string>{"dangling", "taken"}), namesIn(at("t")));
  EXPECT_EQ("old", readFile(at("t/taken")));
}

TEST_F(CopyFileTest, AWriteFailurePartWayLeavesNoFile) {
  writeFile(at("big"), std::string(100'000, 'b'));
  // The file-size limit and the signal setting stay confined to the child. The expected status 0
  // shows that exceeding the limit does not end it, so the write fails with "file too large"
  // instead.
  const ChildResult r = runInChild([&] {
    ignoreFatalSignals();
    // 4096 bytes is well below 100,000, so the write fails part way, after the temporary file
    // exists; the empty directory afterwards shows that the temporary was removed.
    const rlimit limit{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string err;
    if (!copyFile(at("big"), at("t/big"), err)) mPrint(err);
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(std::vector<std::string>{"write " + at("t/big") + ": file too large"}, r.lines);
  EXPECT_TRUE(namesIn(at("t")).empty());
}

// The copy's last check before it is put in place: a close that fails is reported.
TEST_F(CopyFileTest, AFailedCloseIsReported) {
  int fd = -1;
  std::string err;
  // The second close of the same descriptor gets EBADF, which exercises the error path of
  // closeFdChecked.
  ASSERT_TRUE(createExclusive(at("t/f"), 0600, fd, err)) << err;
  EXPECT_TRUE(closeFdChecked(fd, at("t/f"), err)) << err;
  EXPECT_FALSE(closeFdChecked(fd, at("t/f"), err));  // closed already
  EXPECT_EQ("close " + at("t/f") + ": bad file descriptor", err);
}

// Holes of the source stay holes in the copy, and are hashed as the zeros they read as: a
// file that is all hole, one that ends in a hole, one with data between holes.
TEST_F(CopyFileTest, HolesStayHolesAndAreHashedAsZeros) {
  // 16 MiB of hole makes a filled copy far larger than the block bound checked below.
  constexpr int64_t size = int64_t{16} << 20;
  struct Case {
    std::string name;
    std::vector<int64_t> dataAt;  // 4 KiB of data at each offset
  };
  const Case cases[] = {
      {"all hole", {}},
      {"ends in a hole", {0}},
      {"data between holes", {int64_t{3} << 20, int64_t{9} << 20}},
  };
  for (const Case& c : cases) {
    // Targets are named by extent count, "0", "1" and "2", so every case writes a fresh name.
    const std::string source = at("sparse"), target = at("t/" + std::to_string(c.dataAt.size()));
    // Removed first so the resize starts from an empty file with no blocks allocated.
    std::filesystem::remove(source);
    writeFile(source, "");
    std::filesystem::resize_file(source, size);
    {
      // Opened for reading and writing without truncation, so writing the data keeps the holes
      // around it.
      std::fstream f(source, std::ios::in | std::ios::out | std::ios::binary);
      for (const int64_t offset : c.dataAt) {
        f.seekp(offset);
        f << std::string(4096, 'd');
      }
    }
    ScopedFd in;
    FileInfo info;
    std::string err;
    // copyOpenFile copies from the descriptor's current offset, which is 0 right after this open.
    ASSERT_TRUE(openNoFollowNonBlocking(source, in.out(), info, err)) << err;
    ScopedFd dir;
    ASSERT_TRUE(openDirectoryFollowingLinks(at("t"), dir.out(), err)) << err;
    Digest copied{}, read{};
    ASSERT_TRUE(copyOpenFile(in.get(), info, source, dir.get(),
                             target.substr(target.rfind('/') + 1), target, copied, err))
        << c.name << ": " << err;
    // Compares the digest made while copying with a separate digest of the source's bytes, whose
    // holes read as zeros.
    ASSERT_TRUE(digestOfFile(in.get(), source, read, err)) << err;
    EXPECT_EQ(read, copied) << c.name;
    EXPECT_TRUE(readFile(source) == readFile(target)) << c.name;
    struct stat st;
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(size, st.st_size) << c.name;
    // 512-byte blocks: the data and a little room for the file system's own rounding.
    EXPECT_LE(st.st_blocks * 512, static_cast<int64_t>(c.dataAt.size() + 1) * (int64_t{1} << 20))
        << c.name << ": the holes were written";
  }
}

// `path` under `root` as a hashing worker delivers it: with the status the walk found and the
// digest of its bytes, where it exists.
FileAndDir hashed(const std::string& root, const std::string& path) {
  // The version and key stay default for a path that does not exist; only a regular file gets a
  // digest.
  FileAndDir f{File{path, {}, {}, {}}, root};
  FileInfo info;
  std::string err;
  ScopedFd fd;
  if (!lstatPath(path, info, err)) return f;
  f.file.readAs = FileVersion::of(info);
  // A fifo gets a version but no digest, and is never opened here, since opening it for reading
  // could wait for a writer.
  if (info.isRegular() && openForReading(path, fd.out(), err)) {
    EXPECT_TRUE(digestOfFile(fd.get(), path, f.file.key, err)) << err;
  }
  return f;
}

class CopyNewTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile(at("s/sub/a.txt"), "alpha");
    // Times are set after the files are written, because adding an entry changes a directory's
    // modification time.
    setMode(at("s/sub"), 0750);
    setTime(at("s/sub"), Timestamp{1'400'000'000, 5});
    setMode(at("s"), 0751);
    setTime(at("s"), Timestamp{1'300'000'000, 7});
  }
  std::string copyingLine(const std::string& file, const std::string& target) {
    return "Copying never seen before file " + file + " to " + target + ".";
  }
  FileSystemsToFlush written;
  std::optional<Digest> copied;
};

TEST_F(CopyNewTest, CopiesAndReturnsActionsThatMirrorTheSourceDirectories) {
  const ChildResult r = runInChild([&] {
    const FileAndDir file = hashed(at("s"), at("s/sub/a.txt"));
    // The actions only record what to do; running them applies the mode and time of s/sub to t/sub
    // and of s to t.
    for (const MetadataAction& action : copyNew(file, at("t"), false, false, written, copied)) {
      action();
    }
    if (copied != file.file.key) mPrint("not recorded as copied");
  });
  EXPECT_EQ(0, r.status);
  // The empty first line is the blank line that copyNew prints in the same write as the copy line.
  EXPECT_EQ((std::vector<std::string>{"", copyingLine(at("s/sub/a.txt"), at("t/sub/a.txt"))}),
            r.lines);
  EXPECT_EQ("alpha", readFile(at("t/sub/a.txt")));
  EXPECT_EQ(0750u, lstatOf(at("t/sub")).permissions());
  EXPECT_EQ((Timestamp{1'400'000'000, 5}), lstatOf(at("t/sub")).modTime);
  EXPECT_EQ(0751u, lstatOf(at("t")).permissions());
  EXPECT_EQ((Timestamp{1'300'000'000, 7}), lstatOf(at("t")).modTime);
}

TEST_F(CopyNewTest, DryRunPrintsTheTargetAndCreatesNothing) {
  struct Case {
    std::string root, file, target, want;
  };
  // The cases cover trailing and doubled slashes, ".", a root of "/", a file that is its own root
  // (copied to t itself), and relative paths resolved against the working directory.
  const Case cases[] = {
      {at("s"), at("s/sub/a.txt"), at("t"), at("t/sub/a.txt")},
      {at("s/"), at("s//sub/./a.txt"), at("t/"), at("t/sub/a.txt")},
      {"/", "/s/a.txt", at("t"), at("t/s/a.txt")},
      {at("s/sub/a.txt"), at("s/sub/a.txt"), at("t"), at("t")},
      {"s", "s/sub/a.txt", "t", at("t/sub/a.txt")},  // relative to the working directory
  };
  for (const Case& c : cases) {
    const ChildResult r = runInChild([&] {
      // Changes into the temporary directory so the relative case resolves there; if that fails
      // the child prints nothing, and the line comparison fails.
      if (chdir(dir.c_str()) != 0) return;
      // The file has a default key and does not exist: a dry run neither reads the source nor
      // returns actions.
      if (!copyNew(FileAndDir{File{c.file, {}, {}, {}}, c.root}, c.target, true, false, written,
                   copied)
               .empty()) {
        mPrint("actions returned");
      }
    });
    // The expected path is absolute and lexically normalized; for example ".../s//sub/./a.txt" is
    // shown as ".../s/sub/a.txt".
    const std::string absFile = c.file[0] == '/' ? c.file : at(c.file);
    EXPECT_EQ((std::vector<std::string>{
                  "", "Would have copied never seen before file " +
                          std::filesystem::path(absFile).lexically_normal().string() + " to " +
                          c.want + " but dry-run is enabled."}),
              r.lines);
  }
  // No dry-run case made even the target root.
  EXPECT_FALSE(exists(at("t")));
}

TEST_F(CopyNewTest, AnExistingTargetIsFatalOrReportedButNeverReplaced) {
  writeFile(at("t/sub/a.txt"), "old");
  const std::string copying = copyingLine(at("s/sub/a.txt"), at("t/sub/a.txt"));
  const FileAndDir file = hashed(at("s"), at("s/sub/a.txt"));
  // Without nonstop the existing target is fatal: status 100 after the "exists. Cannot continue."
  // line.
  const ChildResult fatal =
      runInChild([&] { copyNew(file, at("t"), false, false, written, copied); });
  EXPECT_EQ(100, fatal.status);
  EXPECT_EQ((std::vector<std::string>{
                "", copying, "Target file " + at("t/sub/a.txt") + " exists. Cannot continue."}),
            fatal.lines);

  const ChildResult nonstop = runInChild([&] {
    // With nonstop, the two actions for t/sub and t are still returned, the copy itself refuses
    // the existing target with "file exists", and `copied` stays empty.
    if (copyNew(file, at("t"), false, true, written, copied).size() != 2) {
      mPrint("the actions went missing");
    }
    if (copied) mPrint("recorded as copied");
  });
  EXPECT_EQ(0, nonstop.status);
  EXPECT_EQ(
      (std::vector<std::string>{"", copying,
                                "Target file " + at("t/sub/a.txt") +
                                    " exists but nonstop processing is enabled so I'll keep going.",
                                "Failed to copy " + at("s/sub/a.txt") +
                                    " but nonstop processing is enabled so I'll keep going: open " +
                                    at("t/sub/a.txt") + ": file exists"}),
      nonstop.lines);
  EXPECT_EQ("old", readFile(at("t/sub/a.txt")));
  // The old file is intact, and no temporary was left beside it.
  EXPECT_EQ(std::vector<std::string>{"a.txt"}, namesIn(at("t/sub")));
}

TEST_F(CopyNewTest, ASourceThatIsNoRegularFileIsFatal) {
  ASSERT_EQ(0, mkfifo(at("s/sub/pipe").c_str(), 0600));
  const FileAndDir pipe = hashed(at("s"), at("s/sub/pipe"));
  // The fifo has no digest; copyNew reports it as not a regular file on the third line, after the
  // blank and copying lines.
  const ChildResult r = runInChild([&] { copyNew(pipe, at("t"), false, false, written, copied); });
  EXPECT_EQ(100, r.status);
  ASSERT_EQ(3u, r.lines.size());
  EXPECT_EQ(
      "Failed to copy " + at("s/sub/pipe") + ": " + at("s/sub/pipe") + " is not a regular file",
      r.lines[2]);
  // t/sub was made before the copy failed, but holds nothing.
  EXPECT_TRUE(namesIn(at("t/sub")).empty());
}

// A target that an interrupted run left holding exactly the source's bytes is the copy:
// nothing is written and the content counts as copied. Any other file there, also one of
// the same size or a link to the same bytes, is never taken for it nor replaced.
TEST_F(CopyNewTest, AnExistingTargetCountsAsTheCopyOnlyWhenItHoldsTheSameBytes) {
  const FileAndDir file = hashed(at("s"), at("s/sub/a.txt"));
  const std::string target = at("t/sub/a.txt");
  struct Case {
    std::string name;
    std::function<void()> make;
    bool counts;
  };
  // Only identical bytes in a separate regular file count. A link is refused because the target is
  // opened without following links, and a hard link is refused because it shares the source's
  // device and inode.
  const Case cases[] = {
      {"same bytes", [&] { writeFile(target, "alpha"); }, true},
      {"same size", [&] { writeFile(target, "alphA"); }, false},
      {"longer", [&] { writeFile(target, "alpha!"); }, false},
      {"link to the same bytes",
       [&] {
         writeFile(at("elsewhere"), "alpha");
         ASSERT_EQ(0, symlink(at("elsewhere").c_str(), target.c_str()));
       },
       false},
      // The source's own inode holds its bytes, but is no copy of them.
      {"hard link of the source",
       [&] { ASSERT_EQ(0, link(at("s/sub/a.txt").c_str(), target.c_str())); }, false},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh target tree, so no case sees a file left by the one before.
    std::filesystem::remove_all(at("t"));
    std::filesystem::create_directories(at("t/sub"));
    c.make();
    // Inode and change time, compared after the run, prove the target was neither replaced nor
    // modified; reading it changes neither.
    const FileInfo before = lstatOf(target);
    const ChildResult r = runInChild([&] {
      // Nonstop turns a refused target into lines instead of an exit, so every case can check its
      // lines.
      copyNew(file, at("t"), false, true, written, copied);
      if (copied == file.file.key) mPrint("counted");
    });
    EXPECT_EQ(0, r.status) << c.name;
    // At least the blank line, the copying line and the line about the target.
    ASSERT_LE(3u, r.lines.size()) << c.name;
    if (c.counts) {
      EXPECT_EQ((std::vector<std::string>{"", copyingLine(at("s/sub/a.txt"), target),
                                          "Target file " + target +
                                              " already holds the contents of " +
                                              at("s/sub/a.txt") + ": counted as copied.",
                                          "counted"}),
                r.lines)
          << c.name;
    } else {
      EXPECT_EQ("Target file " + target +
                    " exists but nonstop processing is enabled so I'll keep going.",
                r.lines[2])
          << c.name;
      EXPECT_NE("counted", r.lines.back()) << c.name;
    }
    const FileInfo after = lstatOf(target);
    EXPECT_EQ(before.inode, after.inode) << c.name;
    EXPECT_EQ(before.changeTime, after.changeTime) << c.name << ": the target was touched";
    EXPECT_EQ(std::vector<std::string>{"a.txt"}, namesIn(at("t/sub"))) << c.name;
  }
}

// The copy reads the file that was hashed, reached from its root one name at a time: a
// folder swapped for a link, or a file changed since its hash, is not copied.
TEST_F(CopyNewTest, ASourceThatIsNoLongerWhatWasHashedIsNotCopied) {
  writeFile(at("s/sub/b.txt"), "bravo");
  writeFile(at("outside/b.txt"), "SECRET");
  // b.txt is hashed under the real s/sub; s/sub is then swapped for a link to a directory holding
  // different bytes under the same name.
  const FileAndDir swapped = hashed(at("s"), at("s/sub/b.txt"));
  writeFile(at("s/c.txt"), "charlie");
  // c.txt is hashed and then rewritten, so its status no longer matches the version it was hashed
  // in.
  const FileAndDir changed = hashed(at("s"), at("s/c.txt"));
  writeFile(at("s/c.txt"), "changed later");
  std::filesystem::rename(at("s/sub"), at("s/sub.real"));
  ASSERT_EQ(0, symlink(at("outside").c_str(), at("s/sub").c_str()));
  struct Case {
    const FileAndDir* file;
    std::string err;
  };
  const Case cases[] = {
      {&swapped, at("s/sub") + " is a symbolic link"},
      {&changed, at("s/c.txt") + " changed after it was hashed"},
  };
  for (const Case& c : cases) {
    const ChildResult r = runInChild([&] {
      copyNew(*c.file, at("t"), false, true, written, copied);
      if (copied) mPrint("recorded as copied");
    });
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("Failed to copy " + c.file->file.path +
                  " but nonstop processing is enabled so I'll keep going: " + c.err,
              r.lines.back());
  }
  // Only directories may exist under t: neither case wrote a file.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(at("t"))) {
    EXPECT_TRUE(entry.is_directory()) << entry.path() << " was written";
  }
}

// A source that is gone since it was hashed, or whose directory is, is skipped with one line,
// nonstop or not: nothing is made in the target and nothing counts as copied. A file in place
// of its directory is no vanished source, and stays a failure.
TEST_F(CopyNewTest, AVanishedSourceIsSkippedWithALine) {
  // Nested two levels deep, so removing s/d takes away every directory between the root and the
  // file.
  writeFile(at("s/d/e/f.txt"), "foxtrot");
  const FileAndDir inDir = hashed(at("s"), at("s/d/e/f.txt"));
  const FileAndDir file = hashed(at("s"), at("s/sub/a.txt"));
  struct Case {
    std::string name;
    const FileAndDir* file;
    std::function<void()> change;
    std::string last;
    int status;
  };
  // The vanished cases end with status 0 even though nonstop is off; a file where a directory
  // should be gives "not a directory" and is fatal.
  const Case cases[] = {
      {"the file removed", &file, [&] { std::filesystem::remove(at("s/sub/a.txt")); },
       at("s/sub/a.txt") + " vanished before it was copied.", 0},
      {"its directories removed", &inDir, [&] { std::filesystem::remove_all(at("s/d")); },
       at("s/d/e/f.txt") + " vanished before it was copied.", 0},
      {"a file in place of its directory", &inDir,
       [&] {
         std::filesystem::remove_all(at("s/d/e"));
         writeFile(at("s/d/e"), "not a directory");
       },
       "Failed to copy " + at("s/d/e/f.txt") + ": open " + at("s/d/e") + ": not a directory",
       100},
  };
  // The cases change the same tree in turn, so each change builds on the state the previous one
  // left.
  for (const Case& c : cases) {
    c.change();
    const ChildResult r = runInChild([&] {
      if (!copyNew(*c.file, at("t"), false, false, written, copied).empty()) {
        mPrint("actions returned");
      }
      if (copied) mPrint("recorded as copied");
    });
    EXPECT_EQ(c.status, r.status) << c.name;
    // The expected target path replaces the s prefix of the source path with t.
    EXPECT_EQ((std::vector<std::string>{"", copyingLine(c.file->file.path,
                                                        at("t") + c.file->file.path.substr(
                                                                      at("s").size())),
                                        c.last}),
              r.lines)
        << c.name;
    // For a vanished source t does not exist, because the source is opened before any target
    // directory is made.
    if (c.status == 0) EXPECT_FALSE(exists(at("t"))) << c.name << ": the target was written";
  }
}

}  // namespace
