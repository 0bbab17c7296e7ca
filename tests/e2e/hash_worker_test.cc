// Hashing workers never wait on what is not a regular file, nor take one for a copy: a named
// pipe put in place of a file between the walk and the hash, a device put in place of a
// file's twin before the two are compared, and a root that is a named pipe.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

extern char** environ;

namespace {

using Lines = std::vector<std::string>;

// Puts what `make` creates at a scratch name in place of `path`, in one rename.
void replaceWith(const std::string& path, const std::function<int(const char*)>& make) {
  const std::string next = path + ".next";
  ASSERT_EQ(0, make(next.c_str()));
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
}

// The walk finds b as a regular file; before the worker opens it, b becomes a named pipe:
// the program is stopped right after the walk's status query of b, before the walk can hand
// b on, so the swap always falls between the walk and the hash. The scan must end at once
// with one line about b.
TEST_F(EndToEnd, AFileSwappedForAPipeAfterTheWalkIsReportedAndSkipped) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  writeFile(at("A/a"), "first");
  writeFile(at("A/b"), "second");
  writeFile(at("A/c"), "third");
  // The save keeps every file hashed, so the walk's query is the first one of b.
  Lines lines;
  const int status = runStoppedAt(
      {"threads", "1", "scan", ".", "save", at("s.tsd")}, at("A"), "b", statusCalls, 1, root,
      [&] { replaceWith(at("A/b"), [](const char* p) { return mkfifo(p, 0600); }); }, lines);
  ASSERT_EQ(0, status) << "the scan did not end\n" << ::testing::PrintToString(lines);
  EXPECT_EQ((Lines{"Will be using 1 hashing thread from now on.", "Starting the scanning of ....",
                   "Error while opening b: open b: not a regular file",
                   "Finished the scanning of ..", "Saving state to file " + at("s.tsd") + "...",
                   "Finishing saving state to " + at("s.tsd") + ".",
                   "No more commands to execute."}),
            lines);
  // The two files around it were hashed and saved.
  const std::string saved = readFile(at("s.tsd"));
  EXPECT_NE(std::string::npos, saved.find(" a\n")) << saved;
  EXPECT_NE(std::string::npos, saved.find(" c\n")) << saved;
  EXPECT_EQ(std::string::npos, saved.find(" b\n")) << saved;
}

// A pair of small settled files of equal bytes, a and b. The walk finds b as the count
// found it; before the worker that meets a reads both, b becomes a device that reads as
// endless zeros, like the bytes of a. b must not be taken for a's copy, neither by that
// comparison nor by b's own visit, and nothing may be moved: a is hashed, and b is reported
// when its own turn comes.
TEST_F(EndToEnd, ATwinSwappedForADeviceBeforeItIsComparedIsNotACopy) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  const std::string zeros(100, '\0');
  writeFile(at("A/a"), zeros);
  writeFile(at("A/b"), zeros);
  writeFile(at("A/c"), "another size");
  // The zero device, made at a scratch name: only a privileged user may make one.
  if (mknod(at("probe").c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
    GTEST_SKIP() << "cannot make a device here: " << strerror(errno);
  }
  // Settled files: a comparison of them leaves its verdict to the other file's visit, which
  // would then take b for a copy unread.
  ::sleep(3);
  // The first query of b is the count's; the second, the walk's. The worker reads a and b
  // without another.
  Lines lines;
  const int status = runStoppedAt(
      {"threads", "1", "scancleanup", "."}, at("A"), "b", statusCalls, 2, root,
      [&] {
        replaceWith(at("A/b"),
                    [](const char* p) { return mknod(p, S_IFCHR | 0600, makedev(1, 5)); });
      },
      lines);
  ASSERT_EQ(0, status) << "the run did not end\n" << ::testing::PrintToString(lines);
  EXPECT_EQ((Lines{"Will be using 1 hashing thread from now on.",
                   "Starting the scan and cleanup of ....",
                   "Error while opening b: open b: not a regular file",
                   "Finished the scan and cleanup of ..", "No more commands to execute."}),
            lines);
  EXPECT_EQ(zeros, readFile(at("A/a")));
  struct stat st {};
  ASSERT_EQ(0, lstat(at("A/b").c_str(), &st));
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_FALSE(std::filesystem::exists(at("A-Twinsel-duplicates")));
}

// A named pipe given as a root, alone or beside a directory, is passed over without a word,
// like the pipes inside a tree; nothing waits for a writer.
TEST_F(EndToEnd, APipeAsARootIsPassedOver) {
  ASSERT_EQ(0, mkfifo(at("pipe").c_str(), 0600));
  writeFile(at("D/x"), "same");
  writeFile(at("D/y"), "same");
  RunOptions bounded;
  bounded.prefix = {"timeout", "20"};
  const RunResult r =
      runBinary({"threads", "1", "dry", "scancleanup", at("pipe"), "and", at("D")}, bounded);
  EXPECT_EQ(0, r.status) << r.out;
  const std::string roots = at("pipe") + " and " + at("D");
  EXPECT_EQ((Lines{"Will be using 1 hashing thread from now on.",
                   "Enabling dry-run mode for the commands that follow.",
                   "Starting the scan and cleanup of " + roots + "...", "",
                   at("D/y") + " is the same as " + at("D/x") +
                       ". I would have tried to move it to " + at("D") +
                       "-Twinsel-duplicates/y but dry-run is enabled.",
                   "Finished the scan and cleanup of " + roots + ".",
                   "No more commands to execute."}),
            r.lines);
}

}  // namespace
