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
using Clock = std::chrono::steady_clock;

// Starts `args` with standard output in `outPath` and standard error closed to /dev/null
// (strace's notes go there), in working directory `cwd`.
pid_t spawnTo(const std::vector<std::string>& args, const std::string& cwd,
              const std::string& outPath) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits up to `limit` for `pid`; its exit status, 128 + signal, or -1 if it is still running.
int waitFor(pid_t pid, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    int wstatus = 0;
    const pid_t r = waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    if (r < 0 || Clock::now() > end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Lines linesOf(const std::string& text) {
  Lines out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The process that thread `tid` belongs to, or -1.
pid_t threadGroupOf(pid_t tid) {
  std::ifstream in("/proc/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::stol(line.substr(5)));
  }
  return -1;
}

// A run of `args` in directory `cwd` that strace stops, as a whole, as the first status
// query of the file named `name` by any of its tasks returns (a stop signal is delivered as
// that call returns, before the task can go on). The first `stops` - 1 stops are let go; at
// the last one `swap` runs, and the program goes on. Sets `lines` to its output and returns
// its exit status; on failure, a test failure and -1. The calling test must be a subreaper
// (PR_SET_CHILD_SUBREAPER): the program outlives strace.
int runSwappedAt(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& name, int stops, const std::string& scratch,
                 const std::function<void()>& swap, Lines& lines) {
  const std::string trace = scratch + "/trace.txt";
  const std::string out = scratch + "/out.txt";
  std::vector<std::string> traced = {
      "strace", "-f", "-qq", "-o", trace, "-P", name, "-e", "trace=newfstatat,statx,lstat",
      "-e", "inject=newfstatat,statx,lstat:signal=SIGSTOP:when=1", BINARY_PATH};
  traced.insert(traced.end(), args.begin(), args.end());
  const pid_t strace = spawnTo(traced, cwd, out);
  EXPECT_GT(strace, 0);
  if (strace <= 0) return -1;
  // Each stop is a line of its own in the trace, begun by the id of the task that stopped;
  // the whole program has stopped once strace notes it after that line.
  const std::string stopLine = "--- SIGSTOP {";
  pid_t program = -1;
  for (int stop = 1; stop <= stops; ++stop) {
    bool stopped = false;
    for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
      const std::string t = contentsOf(trace);
      size_t at = std::string::npos;
      for (int k = 0; k < stop; ++k) {
        at = t.find(stopLine, at == std::string::npos ? 0 : at + 1);
        if (at == std::string::npos) break;
      }
      if (at != std::string::npos && t.find("stopped by SIGSTOP", at) != std::string::npos) {
        const size_t lineEnd = t.rfind('\n', at);
        const size_t lineStart = lineEnd == std::string::npos ? 0 : lineEnd + 1;
        program = threadGroupOf(static_cast<pid_t>(std::stol(t.substr(lineStart))));
        stopped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!stopped || program <= 0) {
      kill(strace, SIGKILL);
      waitFor(strace, std::chrono::seconds(10));
      ADD_FAILURE() << "the program never stopped " << stop << " times at " << name << "\n"
                    << contentsOf(trace) << contentsOf(out);
      return -1;
    }
    if (stop < stops) {
      EXPECT_EQ(0, kill(program, SIGCONT));
    }
  }
  swap();
  // Let strace go (its end detaches the program, which stays stopped and becomes this
  // test's child), so that no later call stops the program again, then let it go on.
  kill(strace, SIGKILL);
  waitFor(strace, std::chrono::seconds(20));
  EXPECT_EQ(0, kill(program, SIGCONT));
  const int status = waitFor(program, std::chrono::seconds(20));
  if (status < 0) {
    kill(program, SIGKILL);
    waitFor(program, std::chrono::seconds(10));
  }
  lines = linesOf(contentsOf(out));
  return status;
}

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
  const int status = runSwappedAt(
      {"threads", "1", "scan", ".", "save", at("s.tsd")}, at("A"), "b", 1, root,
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
  const int status = runSwappedAt(
      {"threads", "1", "scancleanup", "."}, at("A"), "b", 2, root,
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
