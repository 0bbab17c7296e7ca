// Files that change while a run goes on are never moved as copies: a file is taken for a copy
// only on bytes read from it at or after its own visit, or on an earlier verdict about it
// that a status query at its visit confirms, and it is moved only while it is still in the
// state in which those bytes were read. Each case stops the program at an exact system call
// (strace) and changes a file there. The trees are made first and left to settle once, so
// that the comparisons of pairs leave their verdicts for the other file's visit, which is
// where most of these faults lay.

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// Writes `bytes` at `offset` of the existing file `path`, in place: same inode, same size.
void overwriteAt(const std::string& path, off_t offset, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), offset));
  close(fd);
}

void append(const std::string& path, const std::string& bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
}

struct RaceCase {
  const char* name;
  std::function<void(const std::string& dir)> make;  // the tree, in the case's own folder
  Lines args;
  const char* stopAt;  // the path of the stopping call, as the call names it
  const char* calls;   // the system calls that stop
  int stops;           // the stop at which `change` runs
  std::function<void(const std::string& dir)> change;
  // The lines expected, with "@" standing for the case's folder.
  Lines expected;
  std::function<void(const std::string& dir)> check;  // the tree afterwards
  // Where set, every call stops and only calls whose trace line holds it count (see
  // runStoppedAt).
  const char* match = "";
};

class Races : public EndToEnd {
 protected:
  // Puts, in one rename, a named pipe holding `bytes` in place of `path`; the pipe is held
  // open for writing until the test ends, so that a reader gets the bytes without waiting.
  void replaceWithPipeHolding(const std::string& path, const std::string& bytes) {
    const std::string next = path + ".next";
    ASSERT_EQ(0, mkfifo(next.c_str(), 0600));
    if (pipeWriter >= 0) close(pipeWriter);
    pipeWriter = open(next.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(pipeWriter, 0);
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(pipeWriter, bytes.data(), bytes.size()));
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
  }
  int pipeWriter = -1;
  void TearDown() override {
    if (pipeWriter >= 0) close(pipeWriter);
    EndToEnd::TearDown();
  }
};

Lines withFolder(const Lines& lines, const std::string& dir) {
  Lines out;
  for (std::string line : lines) {
    for (size_t at = line.find('@'); at != std::string::npos; at = line.find('@', at)) {
      line.replace(at, 1, dir);
      at += dir.size();
    }
    out.push_back(line);
  }
  return out;
}

const Lines nothingMoved = {"Will be using 1 hashing thread from now on.",
                            "Starting the scan and cleanup of R...",
                            "Finished the scan and cleanup of R.", "No more commands to execute."};

TEST_F(Races, AFileChangedDuringTheRunIsNeverMovedAsACopy) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  const std::string x = randomBytes(100000, 1);
  const std::string small = randomBytes(100, 2);
  // A pair of files of another size, both larger than the ring compares, delays the visit of
  // the last folder: its first open is the stop.
  const auto makeDelay = [](const std::string& d) {
    writeFile(d + "/p1", randomBytes(20000, 3));
    writeFile(d + "/p2", randomBytes(20000, 4));
  };
  const std::vector<RaceCase> cases = {
      // x is compared with its twin y, which leaves a verdict for y's own visit; y is
      // rewritten before that visit. y must be read again, found different, and stay.
      {"verdict",
       [&](const std::string& d) {
         writeFile(d + "/R/a/x", x);
         writeFile(d + "/R/z/y", x);
         makeDelay(d + "/R/m");
       },
       {"threads", "1", "scancleanup", "R"},
       "p1",
       "openat",
       1,
       [](const std::string& d) { overwriteAt(d + "/R/z/y", 5000, "CHANGED"); },
       nothingMoved,
       [&](const std::string& d) {
         EXPECT_FALSE(pathExists(d + "/R-Twinsel-duplicates"));
         EXPECT_TRUE(x != readFile(d + "/R/z/y"));
       }},
      // qy takes the verdict of a comparison made in a later round of its folder's (eight
      // pairs that differ fill the first), confirmed by the status query at its own visit;
      // right after that query it is rewritten. Its move must see that.
      {"later round",
       [&](const std::string& d) {
         for (unsigned k = 0; k < 8; ++k) {
           const std::string bytes = randomBytes(15000 + k, 10 + k);
           writeFile(d + "/R/p" + std::to_string(k) + "a", bytes);
           writeFile(d + "/R/p" + std::to_string(k) + "b", bytes.substr(1) + "!");
         }
         const std::string q = randomBytes(15100, 20);
         writeFile(d + "/R/qx", q);
         writeFile(d + "/R/qy", q);
       },
       {"threads", "1", "scancleanup", "R"},
       "qy",
       statusCalls,
       3,
       [](const std::string& d) { overwriteAt(d + "/R/qy", 5000, "CHANGED"); },
       {"Will be using 1 hashing thread from now on.", "Starting the scan and cleanup of R...", "",
        "@/R/qy is the same as R/qx. Moving it to @/R-Twinsel-duplicates/qy.",
        "@/R/qy changed after its contents were read, so it was not moved.",
        "Applying permissions and modification dates to 2 directories.",
        "Finished the scan and cleanup of R.", "No more commands to execute."},
       [&](const std::string& d) {
         EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
         EXPECT_NE(readFile(d + "/R/qx"), readFile(d + "/R/qy"));
       }},
      // One file met by two commands, of a size no other file has, is no twin of itself:
      // rewritten between the commands, it is not the same as what the first one saw.
      {"own twin",
       [&](const std::string& d) {
         writeFile(d + "/A/f", randomBytes(50000, 5));
         makeDelay(d + "/F");
       },
       {"threads", "1", "scan", "A", "and", "F", "scancleanup", "A"},
       "p1",
       "openat",
       1,
       [](const std::string& d) { overwriteAt(d + "/A/f", 100, "CHANGED"); },
       {"Will be using 1 hashing thread from now on.", "Starting the scanning of A and F...",
        "Finished the scanning of A and F.", "Starting the scan and cleanup of A...",
        "Finished the scan and cleanup of A.", "No more commands to execute."},
       [](const std::string& d) { EXPECT_FALSE(pathExists(d + "/A-Twinsel-duplicates")); }},
      // y grows while it is compared with x: the comparison must see the byte after the end.
      {"growth",
       [&](const std::string& d) {
         writeFile(d + "/R/a/x", x);
         writeFile(d + "/R/b/y", x);
       },
       {"threads", "1", "scancleanup", "R"},
       "R/b/y",
       "pread64",
       1,
       [](const std::string& d) { append(d + "/R/b/y", "TAIL"); },
       nothingMoved,
       [&](const std::string& d) {
         EXPECT_FALSE(pathExists(d + "/R-Twinsel-duplicates"));
         EXPECT_TRUE(x + "TAIL" == readFile(d + "/R/b/y"));
       }},
      // After the walk, y becomes a named pipe holding the same bytes: it is no regular file,
      // and neither the comparison of small files nor y's own visit may take it for a copy.
      {"pipe",
       [&](const std::string& d) {
         writeFile(d + "/R/x", small);
         writeFile(d + "/R/y", small);
       },
       {"threads", "1", "scancleanup", "R"},
       "y",
       statusCalls,
       2,
       [&](const std::string& d) { replaceWithPipeHolding(d + "/R/y", small); },
       {"Will be using 1 hashing thread from now on.", "Starting the scan and cleanup of R...",
        "Error while opening R/y: open R/y: not a regular file",
        "Finished the scan and cleanup of R.", "No more commands to execute."},
       [](const std::string& d) { EXPECT_FALSE(pathExists(d + "/R-Twinsel-duplicates")); }},
      // The same the other way round: after the walk, x, which stays, becomes a named pipe
      // holding its bytes. y is found equal to what the pipe gave, but x is no longer the
      // file that was read, so y is not moved as its copy.
      {"pipe kept",
       [&](const std::string& d) {
         writeFile(d + "/R/x", small);
         writeFile(d + "/R/y", small);
       },
       {"threads", "1", "scancleanup", "R"},
       "x",
       statusCalls,
       2,
       [&](const std::string& d) { replaceWithPipeHolding(d + "/R/x", small); },
       {"Will be using 1 hashing thread from now on.", "Starting the scan and cleanup of R...", "",
        "@/R/y is the same as R/x. Moving it to @/R-Twinsel-duplicates/y.",
        "@/R/x changed after its contents were read, so @/R/y was not moved.",
        "Applying permissions and modification dates to 2 directories.",
        "Finished the scan and cleanup of R.", "No more commands to execute."},
       [&](const std::string& d) {
         EXPECT_EQ(small, readFile(d + "/R/y"));
         EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
       }},
      // Three equal files of one size and first bytes, in a dry run: the first one's mode
      // changes after the walk found it, so it is hashed, unsettled. The others must still
      // get its digest, not a key of their own.
      {"anchor",
       [&](const std::string& d) {
         for (const char* f : {"/R/a1", "/R/a2", "/R/a3"}) writeFile(d + f, small + small);
       },
       {"threads", "1", "dry", "scancleanup", "R"},
       "a1",
       statusCalls,
       2,
       [](const std::string& d) { setMode(d + "/R/a1", 0640); },
       {"Will be using 1 hashing thread from now on.",
        "Enabling dry-run mode for the commands that follow.",
        "Starting the scan and cleanup of R...", "",
        "@/R/a2 is the same as R/a1. I would have tried to move it to "
        "@/R-Twinsel-duplicates/a2 but dry-run is enabled.",
        "",
        "@/R/a3 is the same as R/a1. I would have tried to move it to "
        "@/R-Twinsel-duplicates/a3 but dry-run is enabled.",
        "Finished the scan and cleanup of R.", "No more commands to execute."},
       nullptr},
      // With every digest kept (a save), y is hashed, then another file is renamed over it
      // before it is moved: the move must see that it is no longer the file it hashed.
      {"move guard",
       [&](const std::string& d) {
         writeFile(d + "/R/x", small);
         writeFile(d + "/R/y", small);
       },
       {"threads", "1", "scancleanup", "R", "save", "s.tsd"},
       "R-Twinsel-duplicates",
       "mkdir,mkdirat",
       1,
       [](const std::string& d) {
         writeFile(d + "/new", "other bytes");
         ASSERT_EQ(0, rename((d + "/new").c_str(), (d + "/R/y").c_str()));
       },
       {"Will be using 1 hashing thread from now on.", "Starting the scan and cleanup of R...", "",
        "@/R/y is the same as R/x. Moving it to @/R-Twinsel-duplicates/y.",
        "@/R/y changed after its contents were read, so it was not moved.",
        "Applying permissions and modification dates to 2 directories.",
        "Finished the scan and cleanup of R.", "Saving state to file s.tsd...",
        "Finishing saving state to s.tsd.", "No more commands to execute."},
       [](const std::string& d) {
         EXPECT_EQ("other bytes", readFile(d + "/R/y"));
         EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
       }},
      // The same, but the copy that stays is written in place before y moves: y is no longer
      // known to be its copy.
      {"kept rewritten",
       [&](const std::string& d) {
         writeFile(d + "/R/x", small);
         writeFile(d + "/R/y", small);
       },
       {"threads", "1", "scancleanup", "R", "save", "s.tsd"},
       "R-Twinsel-duplicates",
       "mkdir,mkdirat",
       1,
       [](const std::string& d) { overwriteAt(d + "/R/x", 10, "CHANGED"); },
       {"Will be using 1 hashing thread from now on.", "Starting the scan and cleanup of R...", "",
        "@/R/y is the same as R/x. Moving it to @/R-Twinsel-duplicates/y.",
        "@/R/x changed after its contents were read, so @/R/y was not moved.",
        "Applying permissions and modification dates to 2 directories.",
        "Finished the scan and cleanup of R.", "Saving state to file s.tsd...",
        "Finishing saving state to s.tsd.", "No more commands to execute."},
       [&](const std::string& d) {
         EXPECT_EQ(small, readFile(d + "/R/y"));
         EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
       }},
  };
  for (const RaceCase& c : cases) c.make(at(c.name));
  // Settled: a comparison leaves its verdict only for a file that changed well before it.
  ::sleep(3);
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = at(c.name);
    Lines lines;
    const std::string scratch = at(std::string(c.name) + ".trace");
    makeDirs(scratch);
    const int status = runStoppedAt(
        c.args, dir, c.stopAt, c.calls, c.stops, scratch, [&] { c.change(dir); }, lines);
    EXPECT_EQ(0, status) << ::testing::PrintToString(lines);
    EXPECT_EQ(withFolder(c.expected, dir), lines);
    if (c.check) c.check(dir);
  }
}

// The last window of the move: after the status queries of the file and of the copy that
// stays, before the rename. The program is stopped at the query of the copy that stays (the
// guard's last) and a file is changed there; the move must then be taken back, never
// replacing anything. The last case stops right after the rename and puts a file at the old
// name: the entry moved then stays in the duplicates tree, and one line says so.
TEST_F(Races, AMoveThatNoLongerHoldsIsTakenBack) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  const std::string small = randomBytes(100, 2);
  const std::string other = randomBytes(100, 7);
  const FileTime rootTime{1'300'000'000, 500};
  const auto make = [&](const std::string& d) {
    writeFile(d + "/R/x", small);
    writeFile(d + "/R/y", small);
    setModTime(d + "/R", rootTime);
  };
  // Puts `bytes` in a new file in place of `path`, in one rename.
  const auto renameOver = [](const std::string& path, const std::string& bytes) {
    writeFile(path + ".next", bytes);
    ASSERT_EQ(0, rename((path + ".next").c_str(), path.c_str()));
  };
  const auto lines = [](const std::string& outcome) {
    return Lines{"Will be using 1 hashing thread from now on.",
                 "Starting the scan and cleanup of R...",
                 "",
                 "@/R/y is the same as R/x. Moving it to @/R-Twinsel-duplicates/y.",
                 outcome,
                 "Applying permissions and modification dates to 2 directories.",
                 "Finished the scan and cleanup of R.",
                 "Saving state to file s.tsd...",
                 "Finishing saving state to s.tsd.",
                 "No more commands to execute."};
  };
  const std::string fileChanged = "@/R/y changed after its contents were read, so it was not moved.";
  const std::string keptChanged =
      "@/R/x changed after its contents were read, so @/R/y was not moved.";
  // y is back at its name as `bytes`, and nothing of it is left in the duplicates tree.
  const auto yBackAs = [&](const std::string& bytes) {
    return [&, bytes](const std::string& d) {
      EXPECT_EQ(bytes, readFile(d + "/R/y"));
      EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
    };
  };
  const Lines args = {"threads", "1", "scancleanup", "R", "save", "s.tsd"};
  // The status query of the copy that stays by its path (the guard's), not a query of a
  // descriptor that reads it: which task reads a file varies with the build.
  const char* const byItsPath = "(AT_FDCWD, \"R/x\"";
  const std::vector<RaceCase> cases = {
      {"rewritten", make, args, "R/x", statusCalls, 1,
       [&](const std::string& d) { overwriteAt(d + "/R/y", 0, other); }, lines(fileChanged),
       yBackAs(other),
       byItsPath},
      {"renamed over", make, args, "R/x", statusCalls, 1,
       [&](const std::string& d) { renameOver(d + "/R/y", "other bytes"); }, lines(fileChanged),
       yBackAs("other bytes"),
       byItsPath},
      {"pipe", make, args, "R/x", statusCalls, 1,
       [](const std::string& d) {
         ASSERT_EQ(0, mkfifo((d + "/R/y.next").c_str(), 0600));
         ASSERT_EQ(0, rename((d + "/R/y.next").c_str(), (d + "/R/y").c_str()));
       },
       lines(fileChanged),
       [](const std::string& d) {
         struct stat st {};
         ASSERT_EQ(0, lstat((d + "/R/y").c_str(), &st));
         EXPECT_TRUE(S_ISFIFO(st.st_mode));
         EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
       },
       byItsPath},
      {"link", make, args, "R/x", statusCalls, 1,
       [](const std::string& d) {
         ASSERT_EQ(0, symlink("x", (d + "/R/y.next").c_str()));
         ASSERT_EQ(0, rename((d + "/R/y.next").c_str(), (d + "/R/y").c_str()));
       },
       lines(fileChanged),
       [](const std::string& d) {
         ASSERT_TRUE(std::filesystem::is_symlink(d + "/R/y"));
         EXPECT_EQ("x", std::filesystem::read_symlink(d + "/R/y").string());
         EXPECT_EQ(Lines{}, listTree(d + "/R-Twinsel-duplicates"));
       },
       byItsPath},
      {"kept rewritten", make, args, "R/x", statusCalls, 1,
       [&](const std::string& d) { overwriteAt(d + "/R/x", 0, other); }, lines(keptChanged),
       yBackAs(small),
       byItsPath},
      {"kept swapped", make, args, "R/x", statusCalls, 1,
       [&](const std::string& d) { renameOver(d + "/R/x", small); }, lines(keptChanged),
       yBackAs(small),
       byItsPath},
      {"way back taken", make, args, "y", "renameat2,renameat,rename", 1,
       [&](const std::string& d) {
         overwriteAt(d + "/R-Twinsel-duplicates/y", 0, other);
         writeFile(d + "/R/y", "newcomer");
       },
       lines("@/R/y changed after its contents were read, and what was moved could not be put "
             "back (rename @/R-Twinsel-duplicates/y @/R/y: file exists), so it stays at "
             "@/R-Twinsel-duplicates/y."),
       [&](const std::string& d) {
         EXPECT_EQ("newcomer", readFile(d + "/R/y"));
         EXPECT_EQ(other, readFile(d + "/R-Twinsel-duplicates/y"));
       }},
  };
  for (const RaceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = at(c.name);
    c.make(dir);
    Lines out;
    const std::string scratch = at(std::string(c.name) + ".trace");
    makeDirs(scratch);
    const int status = runStoppedAt(c.args, dir, c.stopAt, c.calls, c.stops, scratch,
                                    [&] { c.change(dir); }, out, c.match);
    EXPECT_EQ(0, status) << ::testing::PrintToString(out);
    EXPECT_EQ(withFolder(c.expected, dir), out);
    c.check(dir);
    // The source folder stays, with the time it had: no move left it empty.
    EXPECT_EQ(rootTime, modTimeOf(dir + "/R"));
  }
}

// Hard links of one file are copies of each other, and the move of one sets the change time
// that the others share: that is no change of theirs, and they are moved too.
TEST_F(Races, HardLinksAreMovedAfterTheMoveOfOneOfThem) {
  for (const Lines& script : {Lines{"threads", "1", "scancleanup", "R"},
                              Lines{"threads", "1", "scancleanup", "R", "save", "s.tsd"}}) {
    SCOPED_TRACE(::testing::PrintToString(script));
    std::filesystem::remove_all(at("R"));
    std::filesystem::remove_all(at("R-Twinsel-duplicates"));
    writeFile(at("R/a"), "linked");
    ASSERT_EQ(0, link(at("R/a").c_str(), at("R/b").c_str()));
    ASSERT_EQ(0, link(at("R/a").c_str(), at("R/c").c_str()));
    RunOptions here;
    here.cwd = root;
    const RunResult r = runBinary(script, here);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(r.out.find("changed after"), std::string::npos) << r.out;
    EXPECT_EQ(1u, filesBelow(at("R")).size()) << r.out;
    EXPECT_EQ(2u, filesBelow(at("R-Twinsel-duplicates")).size()) << r.out;
  }
}

// The duplicates tree is named by the program, not by the user: a symbolic link planted in
// its place, dangling or not, is never followed, and nothing lands where it points.
TEST_F(Races, ALinkInPlaceOfTheDuplicatesTreeIsNotFollowed) {
  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a folder");
    std::filesystem::remove_all(at("R"));
    std::filesystem::remove_all(at("outside"));
    std::filesystem::remove(at("R-Twinsel-duplicates"));
    writeFile(at("R/x"), "a\n");
    writeFile(at("R/y"), "a\n");
    setMode(at("R"), 0777);
    if (!dangling) makeDirs(at("outside"));
    ASSERT_EQ(0, symlink(at("outside").c_str(), at("R-Twinsel-duplicates").c_str()));
    const uint32_t outsideMode = dangling ? 0 : modeOf(at("outside"));
    const RunResult r = runBinary({"threads", "1", "scancleanup", at("R")});
    EXPECT_EQ(100, r.status) << r.out;
    EXPECT_EQ((Lines{"Will be using 1 hashing thread from now on.",
                     "Starting the scan and cleanup of " + at("R") + "...", "",
                     at("R/y") + " is the same as " + at("R/x") + ". Moving it to " +
                         at("R-Twinsel-duplicates/y") + ".",
                     "Cannot create parent directory " + at("R-Twinsel-duplicates") + ": " +
                         at("R-Twinsel-duplicates") + " is a symbolic link"}),
              r.lines);
    EXPECT_EQ("a\n", readFile(at("R/y")));
    if (!dangling) {
      EXPECT_EQ(Lines{}, listTree(at("outside")));
      EXPECT_EQ(outsideMode, modeOf(at("outside")));
    }
  }
}

// Files of size 0 that hold bytes (the proc file system's), bound into a tree, are read like
// any other: two of them with different bytes are no copies.
TEST_F(Races, FilesThatReportSizeZeroAreRead) {
  writeFile(at("R/a"), "");
  writeFile(at("R/b"), "");
  if (mount("/proc/version", at("R/a").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  if (mount("/proc/sys/kernel/ostype", at("R/b").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    umount2(at("R/a").c_str(), MNT_DETACH);
    GTEST_SKIP() << "cannot bind-mount here: " << std::strerror(errno);
  }
  const RunResult r = runBinary({"threads", "1", "dry", "scancleanup", at("R")});
  umount2(at("R/a").c_str(), MNT_DETACH);
  umount2(at("R/b").c_str(), MNT_DETACH);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(
      (Lines{"Will be using 1 hashing thread from now on.",
             "Enabling dry-run mode for the commands that follow.",
             "Starting the scan and cleanup of " + at("R") + "...",
             "Finished the scan and cleanup of " + at("R") + ".", "No more commands to execute."}),
      r.lines);
}

}  // namespace
