// Command scheduling end to end: which commands wait for which, the start and finishing
// lines, reset, and how a fatal error ends the run.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The position of `line` in `r`, or -1.
long indexOf(const RunResult& r, const std::string& line) {
  const auto it = std::find(r.lines.begin(), r.lines.end(), line);
  return it == r.lines.end() ? -1 : it - r.lines.begin();
}

// A named pipe given to load or compare as a state file: its reader blocks until the test
// opens it for writing, so the command stays running until then. release() opens and closes
// it, which the reader sees as an empty state file.
class BlockingStateFile {
 public:
  explicit BlockingStateFile(const std::string& path) : path_(path) {
    EXPECT_EQ(0, mkfifo(path.c_str(), 0666)) << path;
  }
  // Opens the write end once a reader is there, retrying until `stop_` is set.
  void release() {
    while (!stop_) {
      const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  void stop() { stop_ = true; }

 private:
  std::string path_;
  std::atomic<bool> stop_{false};
};

// Waits up to `limit` for `path` to appear.
bool appears(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pathExists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pathExists(path);
}

// A save runs beside a compare (both only read the state) but waits for a load (which adds
// to it). The load or compare reads a pipe that stays silent until the test releases it.
TEST_F(EndToEnd, SaveRunsBesideCompareButWaitsForLoad) {
  struct Case {
    const char* blocker;
    const char* blockerFinish;
    bool saveRunsAlongside;
  };
  const Case cases[] = {
      {"compare", "Finished comparing to state in file ", true},
      {"load", "Finished loading state from ", false},
  };
  for (const Case& c : cases) {
    const std::string pipe = at(std::string(c.blocker) + ".pipe");
    const std::string saved = at(std::string(c.blocker) + ".tsd");
    BlockingStateFile blocking(pipe);
    bool savedWhileBlocked = false;
    std::thread releaser([&] {
      // Long enough for a save that does not wait to write its file; a save that waits
      // cannot write it at all before the release.
      savedWhileBlocked = appears(saved, c.saveRunsAlongside ? 30'000ms : 500ms);
      blocking.release();
    });
    const RunResult r = runBinary({c.blocker, pipe, "save", saved});
    blocking.stop();
    releaser.join();
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.saveRunsAlongside, savedWhileBlocked) << c.blocker;
    const long saveFinish = indexOf(r, "Finishing saving state to " + saved + ".");
    const long blockerFinish = indexOf(r, c.blockerFinish + pipe + ".");
    ASSERT_GE(saveFinish, 0) << r.out;
    ASSERT_GE(blockerFinish, 0) << r.out;
    EXPECT_EQ(c.saveRunsAlongside, saveFinish < blockerFinish) << r.out;
    EXPECT_EQ("No more commands to execute.", r.lines.back());
  }
}

TEST_F(EndToEnd, CleanupStartsAfterTheScanAndResetForgetsIt) {
  struct Case {
    Lines between;  // words between "scan A" and "cleanup B"
    bool moved;
  };
  const Case cases[] = {{{}, true}, {{"reset"}, false}};
  for (const Case& c : cases) {
    const std::string a = at("A"), b = at("B");
    writeFile(a + "/x", "same");
    writeFile(b + "/y", "same");
    Lines words = {"threads", "1", "scan", a};
    words.insert(words.end(), c.between.begin(), c.between.end());
    words.insert(words.end(), {"cleanup", b});
    const RunResult r = runBinary(words);
    EXPECT_EQ(0, r.status) << r.out;
    const long scanFinish = indexOf(r, "Finished the scanning of " + a + ".");
    const long cleanupStart = indexOf(r, "Starting the cleanup of " + b + "...");
    ASSERT_GE(scanFinish, 0) << r.out;
    EXPECT_LT(scanFinish, cleanupStart) << r.out;
    if (!c.between.empty()) {
      const long reset = indexOf(r, "State reset.");
      EXPECT_LT(scanFinish, reset) << r.out;
      EXPECT_LT(reset, cleanupStart) << r.out;
    }
    EXPECT_GE(indexOf(r, "Finished the cleanup of " + b + "."), 0) << r.out;
    EXPECT_EQ("No more commands to execute.", r.lines.back());
    EXPECT_EQ(c.moved, pathExists(b + "-Twinsel-duplicates/y")) << r.out;
    EXPECT_EQ(!c.moved, pathExists(b + "/y")) << r.out;
    EXPECT_TRUE(pathExists(a + "/x"));
    std::filesystem::remove_all(a);
    std::filesystem::remove_all(b);
    std::filesystem::remove_all(b + "-Twinsel-duplicates");
  }
}

TEST_F(EndToEnd, KeepWaitsForARunningScancleanup) {
  writeFile(at("A/x"), "one");
  const RunResult r = runBinary({"scancleanup", at("A"), "keep", "shallow"});
  EXPECT_EQ(0, r.status) << r.out;
  const Lines want = {
      "Starting the scan and cleanup of " + at("A") + "...",
      "Finished the scan and cleanup of " + at("A") + ".",
      "Scancleanup will be keeping the shallowest files from now on.",
      "No more commands to execute.",
  };
  EXPECT_EQ(want, r.lines);
}

TEST_F(EndToEnd, ADirectoryListIsOneCommand) {
  writeFile(at("A/x"), "1");
  writeFile(at("B/x"), "2");
  makeDirs(at("C"));
  const std::string list = at("A") + " and " + at("B") + " and " + at("C");
  const RunResult r = runBinary({"scan", at("A"), "and", at("B"), "and", at("C")});
  EXPECT_EQ(0, r.status) << r.out;
  const Lines want = {
      "Starting the scanning of " + list + "...",
      "Finished the scanning of " + list + ".",
      "No more commands to execute.",
  };
  EXPECT_EQ(want, r.lines);
}

TEST_F(EndToEnd, ASaveBeforeAScanDoesNotContainItsFiles) {
  writeFile(at("B/x"), "contents");
  struct Case {
    Lines words;
    bool hasB;
  };
  const Case cases[] = {
      {{"save", at("first.tsd"), "scan", at("B")}, false},
      {{"scan", at("B"), "save", at("after.tsd")}, true},
  };
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.words);
    EXPECT_EQ(0, r.status) << r.out;
    const std::string saved = c.hasB ? at("after.tsd") : at("first.tsd");
    ASSERT_TRUE(pathExists(saved)) << r.out;
    EXPECT_EQ(c.hasB, readFile(saved).find(at("B/x")) != std::string::npos) << readFile(saved);
    if (!c.hasB) {
      EXPECT_LT(indexOf(r, "Finishing saving state to " + saved + "."),
                indexOf(r, "Starting the scanning of " + at("B") + "..."))
          << r.out;
    }
  }
}

// A fatal error ends the run at once: its message is the last line, status 100, and
// neither the command's finishing line nor the end of the script is printed.
TEST_F(EndToEnd, AFatalErrorEndsTheRunWithStatus100) {
  const std::string missing = at("missing.tsd");
  // The save waits for the load, which never finishes.
  const RunResult r = runBinary({"load", missing, "save", at("s.tsd")});
  EXPECT_EQ(100, r.status) << r.out;
  ASSERT_EQ(2u, r.lines.size()) << r.out;
  EXPECT_EQ("Loading state from file " + missing + "...", r.lines[0]);
  EXPECT_EQ(0u, r.lines[1].rfind("Cannot stat " + missing + ": ", 0)) << r.lines[1];
  EXPECT_FALSE(pathExists(at("s.tsd")));
}

// When no further thread can be started, the run ends with a clear message and status 100
// instead of aborting. Run as nobody, since the process limit does not bind root.
TEST_F(EndToEnd, ATaskThatCannotStartIsAFatalError) {
  RunOptions limited;
  limited.asNobody = true;
  limited.prefix = {"prlimit", "--nproc=1"};
  writeFile(at("A/x"), "1");
  const RunResult r = runBinary({"scan", at("A")}, limited);
  EXPECT_EQ(100, r.status) << r.out;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(0u, r.lines.back().rfind("Cannot start a task: ", 0)) << r.out;
  EXPECT_EQ(-1, indexOf(r, "No more commands to execute."));
}

}  // namespace
