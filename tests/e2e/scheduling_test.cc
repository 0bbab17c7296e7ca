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
    // A save that waits finishes after its blocker. One that runs alongside has proved so by
    // writing its file while the blocker was held; it may still be flushing that file's
    // directory when the blocker is released, so the order of their last lines is open.
    if (!c.saveRunsAlongside) {
      EXPECT_LT(blockerFinish, saveFinish) << r.out;
    }
    EXPECT_EQ("No more commands to execute.", r.lines.back());
  }
}

// Runs `words`, in which a load or compare of the named pipe `pipe` stays running for
// `hold` after it has opened the pipe, then reads an empty state file. Safe to call from
// several threads at once.
RunResult runHeldOpen(const Lines& words, const std::string& pipe, std::chrono::milliseconds hold,
                      const RunOptions& options = {}) {
  EXPECT_EQ(0, mkfifo(pipe.c_str(), 0666)) << pipe;
  std::atomic<bool> ended{false};
  std::thread holder([&] {
    // The write end opens only once the command has opened the read end.
    int fd = -1;
    while (!ended && (fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::this_thread::sleep_for(5ms);
    }
    if (fd < 0) return;
    std::this_thread::sleep_for(hold);
    close(fd);
  });
  const RunResult r = runBinary(words, options);
  ended = true;
  holder.join();
  return r;
}

// Which command goes on beside a running load and beside a running compare, and which
// waits for it. A load or compare of a silent pipe runs until the test releases it, so a
// command that goes on shows its line before the finishing line of the load or compare,
// and one that waits shows it after. The cases run side by side to keep the test short.
TEST_F(EndToEnd, CommandsGoOnOrWaitBesideARunningLoadOrCompare) {
  writeFile(at("empty.tsd"), "");
  struct Case {
    const char* running;  // "load" or "compare"
    Lines reached;        // the words after it; B and T stand for a directory and a target
    std::string probe;    // the line that shows whether the reached command went on
    bool goesOn;
  };
  const std::string empty = at("empty.tsd");
  const Case cases[] = {
      {"load", {"scan", "B"}, "Starting the scanning of B...", true},
      {"load", {"load", empty}, "Loading state from file " + empty + "...", true},
      {"load", {"cleanup", "B"}, "Starting the cleanup of B...", false},
      {"load", {"copynew", "B", "T"}, "Starting the copying of new files from B to T...", false},
      {"load", {"compareboth", empty}, "Comparing to state in file " + empty + "...", false},
      {"load", {"scancleanup", "B"}, "Starting the scan and cleanup of B...", false},
      {"load",
       {"keep", "deep"},
       "Scancleanup will be keeping the deepest files from now on.",
       true},
      {"load", {"reset"}, "State reset.", false},
      {"compare", {"scan", "B"}, "Starting the scanning of B...", false},
      {"compare", {"load", empty}, "Loading state from file " + empty + "...", false},
      {"compare", {"cleanup", "B"}, "Starting the cleanup of B...", true},
      {"compare",
       {"copyallnew", "B", "T"},
       "Starting the copying of all copies of new files from B to T...",
       true},
      {"compare", {"compareseenonly", empty}, "Comparing to state in file " + empty + "...", true},
      {"compare",
       {"scancopyallnew", "B", "T"},
       "Starting the scan and the copying of all copies of new files from B to T...",
       false},
      {"compare", {"ask"}, "Scancleanup will be asking you which files to keep from now on.", true},
      {"compare", {"wait", "threads", "3"}, "Will be using 3 hashing threads from now on.", false},
      {"compare", {"dry"}, "Enabling dry-run mode for the commands that follow.", true},
  };
  std::vector<RunResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      const Case& c = cases[i];
      const std::string dir = at("case" + std::to_string(i));
      writeFile(dir + "/B/x", "x");
      Lines words = {c.running, dir + "/pipe"};
      words.insert(words.end(), c.reached.begin(), c.reached.end());
      RunOptions inDir;
      inDir.cwd = dir;
      // Ample time to reach the command after the load or compare.
      results[i] = runHeldOpen(words, dir + "/pipe", 2'000ms, inDir);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const RunResult& r = results[i];
    const std::string pipe = at("case" + std::to_string(i)) + "/pipe";
    const std::string finish = std::string(c.running) == "load"
                                   ? "Finished loading state from " + pipe + "."
                                   : "Finished comparing to state in file " + pipe + ".";
    const std::string what = std::string(c.running) + " then " + c.reached[0];
    EXPECT_EQ(0, r.status) << what << "\n" << r.out;
    const long probe = indexOf(r, c.probe);
    const long finished = indexOf(r, finish);
    ASSERT_GE(probe, 0) << what << "\n" << r.out;
    ASSERT_GE(finished, 0) << what << "\n" << r.out;
    EXPECT_EQ(c.goesOn, probe < finished) << what << "\n" << r.out;
  }
}

// The progress line comes 10 seconds after the start, and only once some file's contents
// have been read: runs that hash only empty files, or nothing, stay silent. A load of a
// silent pipe keeps each run going past the first tick.
TEST_F(EndToEnd, ProgressIsReportedAfterTenSecondsOnceDataWasHashed) {
  writeFile(at("A/x"), "abc");
  writeFile(at("E/empty1"), "");
  writeFile(at("E/empty2"), "");
  struct Case {
    Lines words;  // a load of the pipe is added
    Lines progress;
  };
  const Case cases[] = {
      {{"scan", at("A")},
       {"Total hashed till now: 0 MiB (0 MiB/s) 1 files (0 files/s) Currently hashing: " +
        at("A/x")}},
      {{"scan", at("E")}, {}},
      {{}, {}},
  };
  std::vector<RunResult> results(std::size(cases));
  std::vector<std::thread> runs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      const std::string pipe = at("pipe" + std::to_string(i));
      Lines words = cases[i].words;
      words.insert(words.end(), {"load", pipe});
      results[i] = runHeldOpen(words, pipe, 12'000ms);
    });
  }
  for (std::thread& t : runs) t.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const RunResult& r = results[i];
    EXPECT_EQ(0, r.status) << r.out;
    Lines progress;
    for (const std::string& line : r.lines) {
      if (line.starts_with("Total hashed till now: ")) progress.push_back(line);
    }
    EXPECT_EQ(cases[i].progress, progress) << r.out;
    if (!progress.empty()) {
      // Printed while the load still ran, after the scan had finished.
      const long shown = indexOf(r, progress[0]);
      EXPECT_LT(indexOf(r, "Finished the scanning of " + cases[i].words[1] + "."), shown) << r.out;
      EXPECT_LT(shown, indexOf(r, "Finished loading state from " + at("pipe0") + ".")) << r.out;
    }
  }
}

// Which command waits for a running scan, cleanup or scancleanup. The running command
// hashes a large sparse file, so it is still at work when the interpreter reaches the next
// command, whose line must wait for the running command's finishing line.
TEST_F(EndToEnd, CommandsWaitForARunningScanCleanupOrScancleanup) {
  writeFile(at("S/big"), "");
  ASSERT_EQ(0, truncate(at("S/big").c_str(), 64 << 20));  // holes: no disk space used
  writeFile(at("B/x"), "x");
  writeFile(at("empty.tsd"), "");
  const std::string s = at("S"), b = at("B"), empty = at("empty.tsd");
  struct Case {
    Lines running;
    std::string finish;
    Lines reached;
    std::string probe;
  };
  const std::string scanned = "Finished the scanning of " + s + ".";
  const std::string cleaned = "Finished the cleanup of " + s + ".";
  const std::string both = "Finished the scan and cleanup of " + s + ".";
  const Case cases[] = {
      {{"scan", s}, scanned, {"compare", empty}, "Comparing to state in file " + empty + "..."},
      {{"scan", s},
       scanned,
       {"copyallnew", b, at("T")},
       "Starting the copying of all copies of new files from " + b + " to " + at("T") + "..."},
      {{"scan", s}, scanned, {"scancleanup", b}, "Starting the scan and cleanup of " + b + "..."},
      {{"scan", s},
       scanned,
       {"wait", "threads", "3"},
       "Will be using 3 hashing threads from now on."},
      {{"cleanup", s}, cleaned, {"load", empty}, "Loading state from file " + empty + "..."},
      {{"cleanup", s}, cleaned, {"scan", b}, "Starting the scanning of " + b + "..."},
      {{"scancleanup", s}, both, {"scan", b}, "Starting the scanning of " + b + "..."},
      {{"scancleanup", s},
       both,
       {"save", at("s.tsd")},
       "Saving state to file " + at("s.tsd") + "..."},
      {{"scancleanup", s}, both, {"cleanup", b}, "Starting the cleanup of " + b + "..."},
      {{"scancleanup", s},
       both,
       {"ask"},
       "Scancleanup will be asking you which files to keep from now on."},
  };
  for (const Case& c : cases) {
    Lines words = c.running;
    words.insert(words.end(), c.reached.begin(), c.reached.end());
    const RunResult r = runBinary(words);
    const std::string what = c.running[0] + " then " + c.reached[0];
    EXPECT_EQ(0, r.status) << what << "\n" << r.out;
    const long finished = indexOf(r, c.finish);
    ASSERT_GE(finished, 0) << what << "\n" << r.out;
    EXPECT_LT(finished, indexOf(r, c.probe)) << what << "\n" << r.out;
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
