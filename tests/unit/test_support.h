#pragma once
// Helpers for unit tests that touch the disk: a temporary directory per test, small
// file-system shortcuts, and running a call in a child process to see its output and fatal
// errors.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <algorithm>
#include <string>
#include <vector>

#include "console/console.h"
#include "engine/records.h"
#include "sys/sys.h"

namespace test_support {

// The status of a regular file of `size` bytes, inode `inode` on device 1, last changed at
// `ctimeSec` seconds: one version of a file, for the tests of what is decided about it.
inline FileInfo regularFileInfo(uint64_t inode, int64_t size, int64_t ctimeSec) {
  FileInfo info;
  info.mode = S_IFREG | 0644;
  info.device = 1;
  info.inode = inode;
  info.size = size;
  info.changeTime = Timestamp{ctimeSec, 0};
  return info;
}

// A key whose 32 bytes are all `b`.
inline Digest keyOf(uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

struct ChildResult {
  int status = -1;                 // exit status, or 128 + signal number
  std::vector<std::string> lines;  // standard output split at line feeds
};

// Runs `body` in a forked child whose standard output is captured. A fatal error ends the
// child through handlePanic (status 100); a normal return ends it with status 0.
inline ChildResult runInChild(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    try {
      body();
    } catch (...) {
      handlePanic();
    }
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  ChildResult result;
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) result.lines.push_back(line);
  return result;
}

inline void writeFile(const std::string& path, const std::string& contents) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

inline FileInfo lstatOf(const std::string& path) {
  FileInfo info;
  std::string err;
  EXPECT_TRUE(lstatPath(path, info, err)) << err;
  return info;
}

inline bool exists(const std::string& path) {
  FileInfo info;
  std::string err;
  return lstatPath(path, info, err);
}

inline void setTime(const std::string& path, Timestamp t) {
  std::string err;
  ASSERT_TRUE(setModTime(path, t, err)) << err;
}

inline void setMode(const std::string& path, uint32_t mode) {
  std::string err;
  ASSERT_TRUE(changeMode(path, mode, err)) << err;
}

// The names in `dir`, sorted.
inline std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A fresh directory under $TMPDIR for each test, removed afterwards unless KEEP_TEST_TMP=1.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/twinsel-unit-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    dir = templ;
  }
  void TearDown() override {
    const char* keep = std::getenv("KEEP_TEST_TMP");
    if (keep && std::string(keep) == "1") return;
    // Read-only directories made by a test must be opened before their entries can go.
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir, ec);
  }
  std::string at(const std::string& rel) const { return dir + "/" + rel; }
  std::string dir;  // absolute
};

}  // namespace test_support
