// Faults from outside: a file system that fills up under a copy, a save or a cleanup, a
// standard output that is closed or whose reader goes away, and two cleanups of one tree at
// the same time. Each ends with one clear line and the right status, and nothing is lost:
// no source file goes, no partial file appears under a real name, an old state file stays.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "tests/e2e/harness.h"
#include "tests/e2e/proof_trees.h"

namespace {

using namespace proof;

const std::string noSpace = "no space left on device";

bool startsWith(const std::string& s, const std::string& prefix) { return s.starts_with(prefix); }
bool endsWith(const std::string& s, const std::string& suffix) { return s.ends_with(suffix); }
std::string lastLine(const RunResult& r) { return r.lines.empty() ? "" : r.lines.back(); }

// Writes to `path` until the file system is full.
void fillUp(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::string block(65'536, 'x');
  for (size_t size = block.size(); size > 0; size /= 2) {
    while (write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
    }
  }
  close(fd);
}

// Creates empty files in the new directory `dir` until no inode is left.
void useUpInodes(const std::string& dir) {
  makeDirs(dir);
  for (int i = 0;; ++i) {
    const std::string path = dir + "/" + std::to_string(i);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      ASSERT_EQ(ENOSPC, errno) << path;
      return;
    }
    close(fd);
  }
}

// Names in `dir` that are no plain entries of `expected`, such as temporaries left behind.
Lines strayNames(const std::string& dir, const std::set<std::string>& expected) {
  Lines out;
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (!expected.contains(name)) out.push_back(name);
  }
  return out;
}

class Faults : public EndToEnd {
 protected:
  void TearDown() override {
    for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it) {
      if (umount2(it->c_str(), 0) != 0) umount2(it->c_str(), MNT_DETACH);
    }
    EndToEnd::TearDown();
  }

  // Mounts a tmpfs with `options` on the new directory `dir`. False, with the reason in
  // `refused`, when mounting is refused.
  bool mountTmpfs(const std::string& dir, const std::string& options) {
    makeDirs(dir);
    if (geteuid() != 0) {
      refused = "the tests do not run as root";
      return false;
    }
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      refused = "mount tmpfs on " + dir + ": " + std::strerror(errno);
      return false;
    }
    mounts_.push_back(dir);
    return true;
  }

  std::string refused;  // why the last mount failed
  Lines mounts_;

 public:
  // The cases below return false when they could not run because mounting was refused.

  // The source of the copy cases: small files around one that does not fit.
  Files copySource(const std::string& s) {
    const Files files = {{"a1", "small 1"},
                         {"a2", "small 2"},
                         {"a3/deep", "small 3"},
                         {"m-big", noise(200'000, 7)},
                         {"z1", "after the big one"}};
    for (const auto& [rel, contents] : files) writeFile(s + "/" + rel, contents);
    return files;
  }

  // A tmpfs at `m` with 64 KiB left: room for the small files only.
  bool almostFullTmpfs(const std::string& m) {
    if (!mountTmpfs(m, "size=1m")) return false;
    fillUp(m + "/filler");
    const off_t size = static_cast<off_t>(fs::file_size(m + "/filler"));
    EXPECT_EQ(0, truncate((m + "/filler").c_str(), size - 65'536));
    return true;
  }

  bool copyTargetFills() {
    const std::string s = at("copy/S"), m = at("copy/M"), t = m + "/T";
    const Files files = copySource(s);
    if (!almostFullTmpfs(m)) return false;
    const RunResult r = runBinary({"threads", "1", "copynew", s, t});
    EXPECT_EQ(100, r.status) << r.out;
    EXPECT_EQ("Failed to copy " + s + "/m-big: write " + t + "/m-big: " + noSpace, lastLine(r));
    EXPECT_EQ(files, filesBelow(s));
    const Files copied = {{"a1", "small 1"}, {"a2", "small 2"}, {"a3/deep", "small 3"}};
    EXPECT_EQ(copied, filesBelow(t));
    return true;
  }

  bool copyTargetFillsInNonstopMode() {
    const std::string s = at("nonstop/S"), m = at("nonstop/M"), t = m + "/T";
    const Files files = copySource(s);
    if (!almostFullTmpfs(m)) return false;
    const RunResult r = runBinary({"nonstop", "threads", "1", "copynew", s, t});
    EXPECT_EQ(0, r.status) << r.out;
    const std::string failed =
        "Failed to copy " + s + "/m-big but nonstop processing is enabled so I'll keep going: ";
    EXPECT_EQ(1, std::count_if(r.lines.begin(), r.lines.end(),
                               [&](const std::string& line) {
                                 return startsWith(line, failed) && endsWith(line, noSpace);
                               }))
        << r.out;
    EXPECT_EQ(files, filesBelow(s));
    Files copied = files;
    copied.erase("m-big");
    EXPECT_EQ(copied, filesBelow(t));
    return true;
  }

  // A tmpfs at `m` holding the state file `m`/W/s.tsd, with no room left.
  bool fullTmpfsWithStateFile(const std::string& m, const std::string& old) {
    if (!mountTmpfs(m, "size=256k")) return false;
    writeFile(m + "/W/s.tsd", old);
    setMode(m + "/W/s.tsd", 0640);
    fillUp(m + "/filler");
    return true;
  }

  // A tree whose state is far larger than the room left.
  std::string scannedTree(const std::string& d) {
    for (int i = 0; i < 200; ++i) writeFile(d + "/f" + std::to_string(i), std::to_string(i));
    return d;
  }

  bool saveOverAnOldStateFileFails() {
    const std::string m = at("save/M"), saved = m + "/W/s.tsd";
    const std::string old = std::string(64, 'e') + " P /the/old/state\n";
    const std::string d = scannedTree(at("save/D"));
    if (!fullTmpfsWithStateFile(m, old)) return false;
    const RunResult r = runBinary({"scan", d, "save", saved});
    EXPECT_EQ(100, r.status) << r.out;
    EXPECT_EQ("Failed to save known files. write " + saved + ": " + noSpace, lastLine(r));
    EXPECT_EQ(old, readFile(saved));
    EXPECT_EQ(0640u, modeOf(saved));
    EXPECT_EQ(Lines{}, strayNames(m + "/W", {"s.tsd"}));
    return true;
  }

  bool saveOfANewStateFileFails() {
    const std::string m = at("new/M"), saved = m + "/W/new.tsd";
    const std::string d = scannedTree(at("new/D"));
    if (!fullTmpfsWithStateFile(m, "")) return false;
    const RunResult r = runBinary({"scan", d, "save", saved});
    EXPECT_EQ(100, r.status) << r.out;
    EXPECT_EQ("Failed to save known files. write " + saved + ": " + noSpace, lastLine(r));
    EXPECT_EQ(Lines{}, strayNames(m + "/W", {"s.tsd"}));
    return true;
  }

  // The tree being cleaned up lies on a file system without a free inode, so the duplicates
  // tree cannot be created.
  // With one inode free, the chain stops half-made; once there is room, a rerun moves.
  bool cleanupWithoutInodes() {
    const std::string m = at("inodes/M"), r = m + "/R";
    if (!mountTmpfs(m, "size=1m,nr_inodes=32")) return false;
    const Files files = {{"x/a", "same"}, {"y/z/b", "same"}, {"k", "kept"}};
    for (const auto& [rel, contents] : files) writeFile(r + "/" + rel, contents);
    useUpInodes(m + "/fill");
    const Lines args = {"threads", "1", "scancleanup", r};
    for (int freed = 0; freed < 2; ++freed) {
      SCOPED_TRACE(std::to_string(freed) + " inodes freed");
      if (freed > 0) {
        EXPECT_EQ(0, unlink((m + "/fill/0").c_str()));
      }
      const RunResult run = runBinary(args);
      EXPECT_EQ(100, run.status) << run.out;
      EXPECT_TRUE(startsWith(lastLine(run), "Cannot create parent directory " + r + dups + "/x: "))
          << run.out;
      EXPECT_TRUE(endsWith(lastLine(run), noSpace)) << run.out;
      EXPECT_EQ(files, filesBelow(r));
      EXPECT_EQ(Lines{}, listTree(r + dups));
      EXPECT_EQ(freed > 0, pathExists(r + dups));
    }
    removeTree(m + "/fill");
    const RunResult rerun = runBinary(args);
    EXPECT_EQ(0, rerun.status) << rerun.out;
    EXPECT_EQ((Lines{"d x/", "f x/a same"}), listTree(r + dups));
    EXPECT_EQ((Lines{"d y/", "d y/z/", "f k kept", "f y/z/b same"}), listTree(r));
    return true;
  }

  // What a cleanup of the duplicates tree in `dir` leaves, run with plain output.
  Lines referenceCleanup(const std::string& dir, const Tree& tree) {
    buildTree(dir, tree);
    const RunResult r = runBinary({"threads", "1", "scancleanup", dir});
    EXPECT_EQ(0, r.status) << r.out;
    Lines both = listTree(dir);
    for (const std::string& line : listTree(dir + dups)) both.push_back("moved " + line);
    return both;
  }

  // The run carries on while its output goes nowhere and ends as a normal run would.
  bool cleanupWithClosedOrBrokenOutput(const std::string& name, const Lines& prefix,
                                       const Lines& expectedOutput) {
    const Tree tree = duplicatesTree();
    const Lines reference = referenceCleanup(at(name + "/ref/R"), tree);
    const std::string r = at(name + "/R");
    buildTree(r, tree);
    RunOptions options;
    options.prefix = prefix;
    const RunResult run = runBinary({"threads", "1", "scancleanup", r}, options);
    EXPECT_EQ(0, run.status) << run.out;
    EXPECT_EQ(expectedOutput, run.lines);
    Lines both = listTree(r);
    for (const std::string& line : listTree(r + dups)) both.push_back("moved " + line);
    EXPECT_EQ(reference, both);
    EXPECT_EQ(Lines{}, cleanupProblems(tree.files, r, true));
    return true;
  }

  bool closedOutput() {
    return cleanupWithClosedOrBrokenOutput("closed", {"sh", "-c", "exec \"$0\" \"$@\" >&-"}, {});
  }

  // The reader takes the first line and goes; the program must neither die of SIGPIPE nor
  // stop moving.
  bool brokenPipe() {
    return cleanupWithClosedOrBrokenOutput(
        "pipe",
        {"bash", "-c",
         "env --default-signal=PIPE \"$0\" \"$@\" | head -1; exit \"${PIPESTATUS[0]}\""},
        {"Will be using 1 hashing thread from now on."});
  }
};

TEST_F(Faults, FullFileSystemsAndLostOutputLoseNothing) {
  struct Case {
    const char* name;
    bool (Faults::*run)();  // false: skipped, a tmpfs could not be mounted
  };
  const Case cases[] = {
      {"copy target fills up", &Faults::copyTargetFills},
      {"copy target fills up in nonstop mode", &Faults::copyTargetFillsInNonstopMode},
      {"save over an old state file on a full file system", &Faults::saveOverAnOldStateFileFails},
      {"save of a new state file on a full file system", &Faults::saveOfANewStateFileFails},
      {"cleanup on a file system without free inodes", &Faults::cleanupWithoutInodes},
      {"cleanup with standard output closed", &Faults::closedOutput},
      {"cleanup whose output pipe breaks", &Faults::brokenPipe},
  };
  int ran = 0, skipped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((this->*c.run)()) {
      ++ran;
    } else {
      ++skipped;
    }
  }
  std::cout << "proof: fault cases: " << ran << " run, " << skipped << " skipped" << std::endl;
  if (skipped > 0) GTEST_SKIP() << skipped << " cases need a tmpfs: " << refused;
}

// Two cleanups of one tree at the same time may each stop when the other has moved a file
// from under it, but between them they lose and overwrite nothing, and a third run finishes
// the work.
TEST_F(Faults, TwoScancleanupsOfOneTreeAtOnceLoseNothing) {
  const Tree tree = duplicatesTree();
  const Lines accepted = {"Target file ", "Failed to move ", "Cannot stat "};
  constexpr int rounds = 5;
  std::map<std::string, int> outcomes;  // "0 and 100" -> rounds
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string r = at("round" + std::to_string(round) + "/R");
    buildTree(r, tree);
    RunResult results[2];
    std::thread first([&] { results[0] = runBinary({"threads", "2", "scancleanup", r}); });
    std::thread second([&] { results[1] = runBinary({"threads", "2", "scancleanup", r}); });
    first.join();
    second.join();
    for (const RunResult& result : results) {
      if (result.status == 0) continue;
      EXPECT_EQ(100, result.status) << result.out;
      // The fatal line need not be the last: a hashing worker may still print a file that
      // the other run moved away before the process ends.
      EXPECT_TRUE(std::any_of(result.lines.begin(), result.lines.end(), [&](const std::string& l) {
        return std::any_of(accepted.begin(), accepted.end(),
                           [&](const std::string& p) { return startsWith(l, p); });
      })) << result.out;
    }
    const int low = std::min(results[0].status, results[1].status);
    const int high = std::max(results[0].status, results[1].status);
    ++outcomes[std::to_string(low) + " and " + std::to_string(high)];
    EXPECT_EQ(Lines{}, cleanupProblems(tree.files, r, false));

    const RunResult again = runBinary({"threads", "2", "scancleanup", r});
    EXPECT_EQ(0, again.status) << again.out;
    EXPECT_EQ(Lines{}, cleanupProblems(tree.files, r, true));
  }
  std::cout << "proof: two scancleanups at once: " << rounds << " rounds, statuses";
  for (const auto& [statuses, n] : outcomes) std::cout << " " << statuses << " (" << n << "x)";
  std::cout << std::endl;
}

}  // namespace
