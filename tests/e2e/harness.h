#pragma once
// Helpers for end-to-end tests: run the real binary on temporary trees and look at the
// file system afterwards.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;                 // exit status, or 128 + signal number
  std::string out;                 // everything written to standard output
  std::vector<std::string> lines;  // `out` split at line feeds (no final empty element)
};

struct RunOptions {
  std::string cwd;                          // working directory; empty: the test's own
  std::string input;                        // standard input (closed after it)
  std::map<std::string, std::string> env;   // added to the environment (TZ=UTC is default)
  bool asNobody = false;                    // run as uid/gid 65534 with no groups
  std::vector<std::string> prefix;          // words put before the binary (e.g. prlimit)
};

// Runs the binary with `args`, waiting for it to end.
RunResult runBinary(const std::vector<std::string>& args, const RunOptions& options = {});

// Whether strace can trace the binary here (a sandbox may forbid tracing).
bool straceWorks();

// The system calls that query a file's status.
inline constexpr char statusCalls[] = "newfstatat,statx,lstat";

// A run of `args` in directory `cwd` that strace stops, as a whole, as the first of the
// system calls `calls` (a comma-separated list) naming the path `name` (as the call names
// it, or through a descriptor) returns in any of its tasks: a stop signal is delivered as
// that call returns, before the task can go on. strace counts calls per task, so each task
// stops at its own first such call only. The first `stops` - 1 stops are let go; at the last
// one `swap` runs, and the program goes on. With a `match`, every such call stops instead,
// and only those whose line in the trace holds `match` count: the stop is then the
// `stops`-th call of that form, whichever task makes it. Sets `lines` to its output and
// returns its exit status; on failure, a test failure and -1. `scratch` takes strace's trace
// and the output. The calling test must be a subreaper (PR_SET_CHILD_SUBREAPER): the program
// outlives strace.
int runStoppedAt(const std::vector<std::string>& args, const std::string& cwd,
                 const std::string& name, const std::string& calls, int stops,
                 const std::string& scratch, const std::function<void()>& swap,
                 std::vector<std::string>& lines, const std::string& match = "");

// The lines of `r` sorted, for output whose order across threads is not promised.
std::vector<std::string> sortedLines(const RunResult& r);

// Creates `path` (and missing parents) with `contents`.
void writeFile(const std::string& path, const std::string& contents);
std::string readFile(const std::string& path);
void makeDirs(const std::string& path);
bool pathExists(const std::string& path);  // lstat succeeds
uint32_t modeOf(const std::string& path);  // permission bits with suid/sgid/sticky
struct FileTime {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const FileTime&) const = default;
};
FileTime modTimeOf(const std::string& path);  // lstat, not followed
void setModTime(const std::string& path, FileTime t);
void setMode(const std::string& path, uint32_t mode);

// Every entry below `root`, sorted, one per line, relative to `root`: "d sub/", "f sub/x
// <contents>" for files (contents cut to 40 bytes), "l sub/link -> target" for links.
std::vector<std::string> listTree(const std::string& root);

// Every regular file below `root` with its whole contents, by path relative to `root`;
// empty when `root` does not exist.
std::map<std::string, std::string> filesBelow(const std::string& root);

// A fresh directory under $TMPDIR (mode 0777 so tests can run the binary as nobody),
// removed afterwards unless KEEP_TEST_TMP=1.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string root;  // absolute, no trailing "/"
  std::string at(const std::string& rel) const { return root + "/" + rel; }
};
