// Hashing workers never wait on what is not a regular file: a named pipe put in place of a
// file between the walk and the hash, and a root that is a named pipe.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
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

// The walk finds b as a regular file; before the worker opens it, b becomes a named pipe.
// strace stops the whole program right after the walk's status query of b (a stop signal
// delivered as that call returns, before the walk can hand b on), the test swaps b for a
// pipe and lets the program go on; the swap always falls between the walk and the hash. The scan must end at once with one line about b.
TEST_F(EndToEnd, AFileSwappedForAPipeAfterTheWalkIsReportedAndSkipped) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  // The traced program outlives strace below; as a subreaper this test can wait for it.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  writeFile(at("A/a"), "first");
  writeFile(at("A/b"), "second");
  writeFile(at("A/c"), "third");
  const std::string trace = at("trace.txt");
  const std::string out = at("out.txt");
  // Only calls that name "b" are traced; the first status query of it stops the program.
  // The save keeps every file hashed, so the walk's query is the first one of b.
  const pid_t strace =
      spawnTo({"strace", "-f", "-qq", "-o", trace, "-P", "b", "-e", "trace=newfstatat,statx,lstat",
               "-e", "inject=newfstatat,statx,lstat:signal=SIGSTOP:when=1", BINARY_PATH,
               "threads", "1", "scan", ".", "save", at("s.tsd")},
              at("A"), out);
  ASSERT_GT(strace, 0);

  // Wait for the stop; the traced program's id begins the line of the query.
  pid_t stopped = -1;
  for (const auto end = Clock::now() + std::chrono::seconds(30); Clock::now() < end;) {
    const std::string t = contentsOf(trace);
    if (t.find("stopped by SIGSTOP") != std::string::npos) {
      stopped = static_cast<pid_t>(std::stol(t));
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (stopped <= 0) {
    kill(strace, SIGKILL);
    waitFor(strace, std::chrono::seconds(10));
    FAIL() << "the walk never looked at b\n" << contentsOf(trace) << contentsOf(out);
  }
  ASSERT_EQ(0, mkfifo(at("A/b.pipe").c_str(), 0600));
  ASSERT_EQ(0, rename(at("A/b.pipe").c_str(), at("A/b").c_str()));
  // Let strace go (its end detaches the program, which stays stopped and becomes this
  // test's child), so that no later call stops the program again, then let it go on.
  const pid_t program = threadGroupOf(stopped);
  ASSERT_GT(program, 0);
  kill(strace, SIGKILL);
  waitFor(strace, std::chrono::seconds(20));
  ASSERT_EQ(0, kill(program, SIGCONT));
  const int status = waitFor(program, std::chrono::seconds(20));
  if (status < 0) {
    kill(program, SIGKILL);
    waitFor(program, std::chrono::seconds(10));
  }
  ASSERT_EQ(0, status) << "the scan did not end\n" << contentsOf(out);
  const Lines lines = linesOf(contentsOf(out));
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
