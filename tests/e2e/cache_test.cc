// The files cache (`cache FILE`): a repeat run takes the digest of an unchanged file from
// the cache instead of reading it, never takes one for a file whose bytes may have changed,
// prints exactly what a run without the cache prints, and survives a kill or a full disk
// while the cache is written.
//
// Which files a run read is seen in an strace of its reads (-y names each descriptor's
// file). A digest is recorded only for a file whose change time lies more than two seconds
// before it was opened, so the tests that need recorded files wait until their files are
// that old: a wait for a file's age, not for another task.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

constexpr int killedStatus = 128 + 9;

// Waits until files written before the call count as settled for the cache.
void letFilesSettle() { std::this_thread::sleep_for(std::chrono::milliseconds(2600)); }

// Every file below `dir` whose bytes a run traced into `traceFile` read.
std::set<std::string> filesRead(const std::string& traceFile, const std::string& dir) {
  static const std::regex readCall(R"((?:^|\s)(?:read|pread64)\(\d+<([^>]*)>)");
  std::set<std::string> out;
  std::ifstream in(traceFile);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, readCall) && m[1].str().starts_with(dir + "/")) {
      out.insert(m[1].str().substr(dir.size() + 1));
    }
  }
  return out;
}

class CacheTest : public EndToEnd {
 protected:
  // The cache is refused in a folder that other users may write.
  void SetUp() override {
    EndToEnd::SetUp();
    setMode(root, 0755);
  }
  // Runs `args` in `root`.
  RunResult run(const Lines& args, RunOptions options = {}) {
    options.cwd = root;
    return runBinary(args, options);
  }
  // Runs `args` in `root` and sets `read` to the files below root/`dir` whose bytes it read.
  RunResult runTraced(const Lines& args, const std::string& dir, std::set<std::string>& read) {
    const std::string trace = at("trace.txt");
    RunOptions options;
    options.prefix = {"strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=read,pread64"};
    const RunResult r = run(args, options);
    read = filesRead(trace, at(dir));
    std::remove(trace.c_str());
    return r;
  }
  // The state file that a run without the cache saves for `dir` now.
  std::string freshState(const std::string& dir) {
    const RunResult r = run({"threads", "1", "scan", dir, "save", "fresh.tsd"});
    EXPECT_EQ(0, r.status) << r.out;
    const std::string state = readFile(at("fresh.tsd"));
    std::remove(at("fresh.tsd").c_str());
    return state;
  }
};

TEST_F(CacheTest, TheSettingIsConfirmedAndAnUnusableFileRefusedBeforeAnythingRuns) {
  makeDirs(at("S"));
  writeFile(at("S/a"), "a");
  writeFile(at("open.db"), "");
  setMode(at("open.db"), 0644);
  writeFile(at("notes.txt"), "not a database, but long enough to have a header of a hundred "
                             "bytes if it were one: so the header itself is checked.");
  setMode(at("notes.txt"), 0600);
  struct Case {
    Lines args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{"scan", "S", "cache"}, 3, "Not enough arguments for 'cache'."},
      {{"cache", "S", "scan", "S"}, 4, "Cannot use the files cache S: it is not a regular file"},
      {{"cache", "open.db", "scan", "S"},
       4,
       "Cannot use the files cache open.db: it has mode 0644, and a files cache must be readable "
       "and writable by its owner only (0600)"},
      {{"cache", "notes.txt", "scan", "S"},
       4,
       "Cannot use the files cache notes.txt: it is not a files cache of this program"},
      {{"cache", "none/c.db", "scan", "S"},
       4,
       "Cannot use the files cache none/c.db: stat none: no such file or directory"},
      // The validation pass creates nothing, even for a good cache before a bad word.
      {{"cache", "new.db", "scan", "S", "bogus"}, 1, "Unknown command: bogus"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(c.status, r.status) << c.line;
    EXPECT_EQ(Lines{c.line}, r.lines);
  }
  EXPECT_FALSE(pathExists(at("new.db")));
  EXPECT_EQ(0644u, modeOf(at("open.db")));

  const RunResult r = run({"threads", "1", "cache", "new.db", "scan", "S"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ((Lines{"Will be using 1 hashing thread from now on.",
                   "Will be keeping file digests in the cache new.db from now on.",
                   "Starting the scanning of S...", "Finished the scanning of S.",
                   "No more commands to execute."}),
            r.lines);
}

TEST_F(CacheTest, TheCacheIsMadeWithMode0600WhateverTheCreationMask) {
  makeDirs(at("S"));
  writeFile(at("S/a"), "a");
  const mode_t old = ::umask(0);
  const RunResult r = run({"cache", "c.db", "scan", "S"});
  ::umask(old);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(0600u, modeOf(at("c.db")));
}

TEST_F(CacheTest, ADryRunCreatesNoCache) {
  makeDirs(at("S"));
  writeFile(at("S/a"), "a");
  const RunResult r = run({"dry", "cache", "c.db", "scan", "S"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ("Will be reading file digests from the cache c.db from now on; a dry run writes "
            "nothing to it.",
            r.lines.at(1));
  EXPECT_FALSE(pathExists(at("c.db")));
}

// A backup with the cache prints the same lines, saves the same state and copies the same
// files as one without it, the first time and the next; the next reads no file to hash it,
// even where the root is spelt another way.
TEST_F(CacheTest, RunsWithTheCacheSayAndSaveWhatRunsWithoutItDo) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  writeFile(at("S/a.txt"), "alpha");
  writeFile(at("S/b.txt"), "beta");
  writeFile(at("S/sub/a-copy.txt"), "alpha");
  writeFile(at("S/sub/c.bin"), std::string(3 << 20, 'c'));
  writeFile(at("S/empty"), "");
  letFilesSettle();
  const auto backup = [&](const std::string& n, bool cached, std::set<std::string>& read) {
    Lines args = {"threads", "1", "scancopynew", "S", "T" + n, "save", "s" + n + ".tsd"};
    if (cached) args.insert(args.begin() + 2, {"cache", "c.db"});
    RunResult r = runTraced(args, "S", read);
    EXPECT_EQ(0, r.status) << r.out;
    if (cached) {
      EXPECT_EQ("Will be keeping file digests in the cache c.db from now on.", r.lines.at(1));
      r.lines.erase(r.lines.begin() + 1);
    }
    // The same lines but for the names of the target and of the state file.
    for (std::string& line : r.lines) {
      line = std::regex_replace(line, std::regex("/T" + n + "/"), "/T/");
      line = std::regex_replace(line, std::regex(" to T" + n + "\\.\\.\\.$"), " to T...");
      line = std::regex_replace(line, std::regex("s" + n + "\\.tsd"), "s.tsd");
    }
    return r.lines;
  };
  std::set<std::string> read;
  const Lines without = backup("0", false, read);
  const std::set<std::string> everyFile = {"a.txt", "b.txt", "empty", "sub/a-copy.txt",
                                           "sub/c.bin"};
  EXPECT_EQ(everyFile, read);
  EXPECT_EQ(without, backup("1", true, read));
  EXPECT_EQ(everyFile, read) << "the first run with the cache reads every file";
  EXPECT_EQ(without, backup("2", true, read));
  // Into a new target, the files copied are read by their copies, which hash what they
  // write; nothing else is read, not even to hash.
  EXPECT_EQ((std::set<std::string>{"a.txt", "b.txt", "empty", "sub/c.bin"}), read)
      << "the second run reads only the files it copies";
  for (const std::string n : {"1", "2"}) {
    EXPECT_EQ(readFile(at("s0.tsd")), readFile(at("s" + n + ".tsd"))) << n;
    EXPECT_EQ(filesBelow(at("T0")), filesBelow(at("T" + n))) << n;
  }
  EXPECT_EQ(0600u, modeOf(at("c.db")));

  // The key is the absolute path, however the root is spelt.
  const RunResult r = runTraced(
      {"threads", "1", "cache", "c.db", "scan", root + "/S", "save", "abs.tsd"}, "S", read);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::set<std::string>{}, read);
  EXPECT_EQ(freshState(root + "/S"), readFile(at("abs.tsd")));
}

// A file whose bytes changed after its digest was recorded is read again, however little of
// its status shows the change; the unchanged file beside it is not.
TEST_F(CacheTest, AChangedFileIsNeverTakenFromTheCache) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    std::string name;
    std::function<void(const std::string& file)> change;
  };
  const auto sameSizeAndTime = [](const std::string& file, const std::string& bytes) {
    const FileTime before = modTimeOf(file);
    std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    setModTime(file, before);
  };
  const Case cases[] = {
      {"rewritten in place", [](const std::string& f) { writeFile(f, "version 2"); }},
      {"rewritten in place, modification time set back",
       [&](const std::string& f) { sameSizeAndTime(f, "VERSION 1"); }},
      {"renamed over by a file of the same size and time",
       [](const std::string& f) {
         writeFile(f + ".new", "VERSION 1");
         setModTime(f + ".new", modTimeOf(f));
         ASSERT_EQ(0, std::rename((f + ".new").c_str(), f.c_str()));
       }},
      {"one byte in the middle, time set back",
       [&](const std::string& f) {
         const FileTime before = modTimeOf(f);
         std::fstream out(f, std::ios::binary | std::ios::in | std::ios::out);
         out.seekp(4);
         out << 'X';
         out.close();
         setModTime(f, before);
       }},
  };
  const int n = static_cast<int>(std::size(cases));
  for (int i = 0; i < n; ++i) {
    writeFile(at("S" + std::to_string(i) + "/kept"), "kept file");
    writeFile(at("S" + std::to_string(i) + "/changed"), "version 1");
  }
  letFilesSettle();
  for (int i = 0; i < n; ++i) {
    const std::string dir = "S" + std::to_string(i);
    const std::string cache = "c" + std::to_string(i) + ".db";
    const RunResult first = run({"cache", cache, "scan", dir, "save", "s.tsd"});
    ASSERT_EQ(0, first.status) << first.out;
    cases[i].change(at(dir + "/changed"));
    std::set<std::string> read;
    const RunResult r =
        runTraced({"threads", "1", "cache", cache, "scan", dir, "save", "s.tsd"}, dir, read);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(std::set<std::string>{"changed"}, read) << cases[i].name;
    EXPECT_EQ(freshState(dir), readFile(at("s.tsd"))) << cases[i].name;
  }
}

// A file written just before a run reads it could be written again within the same tick of
// the clock that stamps changes, leaving its status as it was: its digest is not recorded.
// Changed afterwards with the same size and modification time, it is read again and its
// new bytes are what the state holds.
TEST_F(CacheTest, AFileReadBeforeItSettledIsNotRecorded) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  writeFile(at("S/old"), "settled");
  letFilesSettle();
  const auto written = std::chrono::steady_clock::now();
  writeFile(at("S/new"), "version 1");
  const RunResult first = run({"cache", "c.db", "scan", "S", "save", "s.tsd"});
  ASSERT_EQ(0, first.status) << first.out;
  if (std::chrono::steady_clock::now() - written > std::chrono::milliseconds(1500)) {
    GTEST_SKIP() << "the machine took too long: S/new may have settled before it was read";
  }
  std::set<std::string> read;
  RunResult r = runTraced({"cache", "c.db", "scan", "S", "save", "s.tsd"}, "S", read);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::set<std::string>{"new"}, read) << "S/new was recorded unsettled";

  const FileTime before = modTimeOf(at("S/new"));
  writeFile(at("S/new"), "VERSION 1");
  setModTime(at("S/new"), before);
  r = runTraced({"cache", "c.db", "scan", "S", "save", "s.tsd"}, "S", read);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(std::set<std::string>{"new"}, read);
  EXPECT_EQ(freshState("S"), readFile(at("s.tsd")));
}

// strace words that make the `when`-th call of `syscall` in a thread do `what`.
Lines inject(const std::string& syscall, const std::string& what, long when) {
  return {"strace", "-f",  "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
          "-e",     "inject=" + syscall + ":" + what + ":when=" + std::to_string(when)};
}

// The most calls of `syscall` that one thread of a run of `args` made.
long callsPerThread(const Lines& args, const std::string& syscall, const std::string& traceFile,
                    const std::string& cwd) {
  RunOptions traced;
  traced.cwd = cwd;
  traced.prefix = {"strace", "-f", "-qq", "-o", traceFile, "-e", "trace=" + syscall};
  const RunResult r = runBinary(args, traced);
  EXPECT_EQ(0, r.status) << r.out;
  std::map<std::string, long> perThread;
  const std::regex callStart("^(\\d+) +" + syscall + "\\(");
  std::ifstream in(traceFile);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, callStart)) ++perThread[m[1]];
  }
  long most = 0;
  for (const auto& [thread, calls] : perThread) most = std::max(most, calls);
  return most;
}

// Killed at a write or a flush of the cache, or finding the disk full there, a run leaves a
// cache that the next run opens, takes only right digests from, and goes on writing. The
// points fall in the making of a new cache and in the writing of the digests of a command
// into an existing one.
TEST_F(CacheTest, AKillOrAFullDiskWhileTheCacheIsWrittenLeavesItSound) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  for (int i = 0; i < 40; ++i) {
    writeFile(at("S/d" + std::to_string(i % 4) + "/f" + std::to_string(i)),
              "file " + std::to_string(i) + std::string(i * 50, 'x'));
  }
  makeDirs(at("E"));
  letFilesSettle();
  const std::string reference = freshState("S");
  const auto script = [](const std::string& cache) {
    return Lines{"threads", "1", "cache", cache, "scan", "S", "save", "s.tsd"};
  };
  // An existing cache without rows for S.
  const auto makeEmptyCache = [&](const std::string& cache) {
    const RunResult r = run({"cache", cache, "scan", "E", "save", "e.tsd"});
    ASSERT_EQ(0, r.status) << r.out;
  };
  struct Point {
    bool existing;  // the cache exists before the run
    std::string syscall;
    std::string what;
    long when;
  };
  std::vector<Point> points;
  for (const bool existing : {false, true}) {
    for (const std::string syscall : {"pwrite64", "fdatasync"}) {
      const std::string probe = "probe-" + syscall + (existing ? "-existing" : "") + ".db";
      if (existing) makeEmptyCache(probe);
      const long calls = callsPerThread(script(probe), syscall, at("calls.txt"), root);
      ASSERT_GT(calls, 1) << syscall;
      for (long when : {1L, 2L, calls / 2, calls}) {
        points.push_back({existing, syscall, "signal=SIGKILL", when});
      }
    }
  }
  points.push_back({true, "pwrite64", "error=ENOSPC", 1});
  points.push_back({true, "fdatasync", "error=EIO", 1});
  int n = 0;
  for (const Point& p : points) {
    const std::string what = p.what + " at call " + std::to_string(p.when) + " of " +
                             p.syscall + (p.existing ? " of an existing cache" : "");
    const std::string cache = "c" + std::to_string(n++) + ".db";
    if (p.existing) makeEmptyCache(cache);
    std::remove(at("s.tsd").c_str());
    RunOptions faulty;
    faulty.cwd = root;
    faulty.prefix = inject(p.syscall, p.what, p.when);
    const RunResult hit = runBinary(script(cache), faulty);
    if (p.what == "signal=SIGKILL") {
      EXPECT_EQ(killedStatus, hit.status) << what << "\n" << hit.out;
    } else {
      // The backup itself goes on: the cache only misses what it could not keep.
      EXPECT_EQ(0, hit.status) << what << "\n" << hit.out;
      const std::string prefix = "Error while writing the files cache " + cache + ": ";
      EXPECT_EQ(1, std::count_if(hit.lines.begin(), hit.lines.end(),
                                 [&](const std::string& l) { return l.starts_with(prefix); }))
          << what << "\n" << hit.out;
      EXPECT_EQ(reference, readFile(at("s.tsd"))) << what;
    }
    const RunResult again = run(script(cache));
    EXPECT_EQ(0, again.status) << what << "\n" << again.out;
    EXPECT_EQ(reference, readFile(at("s.tsd"))) << what;
    std::set<std::string> read;
    const RunResult last = runTraced(script(cache), "S", read);
    EXPECT_EQ(0, last.status) << what << "\n" << last.out;
    EXPECT_EQ(reference, readFile(at("s.tsd"))) << what;
    EXPECT_EQ(std::set<std::string>{}, read) << what;
  }
}

// A cache that another user owns, or could put in place, is refused before anything runs:
// its rows could name a file's digest for another file and have it moved, or hide it from
// a backup. A folder open to all is accepted only with its sticky bit, for one's own file.
TEST_F(CacheTest, ACacheAnotherUserCouldHaveWrittenIsRefused) {
  writeFile(at("data/thesis.txt"), "the only copy of the thesis");
  writeFile(at("data/readme.txt"), "a readme");
  makeDirs(at("shared"));
  setMode(at("shared"), 01777);
  makeDirs(at("open"));
  // Good caches of this program, made by root; one given to user 65534, one whose folder is
  // opened to all afterwards.
  for (const std::string cache : {"shared/home.db", "shared/mine.db", "open/c.db"}) {
    const RunResult r = run({"cache", cache, "scan", "data"});
    ASSERT_EQ(0, r.status) << r.out;
  }
  ASSERT_EQ(0, ::chown(at("shared/home.db").c_str(), 65534, 65534));
  setMode(at("open"), 0777);
  struct Case {
    std::string cache;
    std::string line;
  };
  const Case cases[] = {
      {"shared/home.db",
       "Cannot use the files cache shared/home.db: it belongs to user 65534, not to user 0 who "
       "runs this program"},
      {"open/c.db", "Cannot use the files cache open/c.db: its folder open may be written by "
                    "other users"},
      {"open/new.db", "Cannot use the files cache open/new.db: its folder open may be written by "
                      "other users"},
  };
  for (const Case& c : cases) {
    const RunResult r = run({"cache", c.cache, "scancleanup", "data", "save", "s.tsd"});
    EXPECT_EQ(4, r.status) << c.cache;
    EXPECT_EQ(Lines{c.line}, r.lines);
  }
  EXPECT_FALSE(pathExists(at("open/new.db")));
  EXPECT_FALSE(pathExists(at("s.tsd")));
  EXPECT_EQ("the only copy of the thesis", readFile(at("data/thesis.txt")));
  // One's own cache in the sticky folder, and a new one there, are used.
  for (const std::string cache : {"shared/mine.db", "shared/new.db"}) {
    const RunResult r = run({"cache", cache, "scan", "data"});
    EXPECT_EQ(0, r.status) << cache << "\n" << r.out;
  }
}

// Runs that make one new cache at the same time all succeed: the one that finds the table
// being made waits for it.
TEST_F(CacheTest, RunsThatMakeOneNewCacheAtTheSameTimeAllSucceed) {
  writeFile(at("S/a"), "a");
  writeFile(at("S/b"), "b");
  constexpr int pairs = 20;
  std::vector<RunResult> results(2 * pairs);
  std::vector<std::thread> runs;
  for (int i = 0; i < 2 * pairs; ++i) {
    runs.emplace_back([&, i] {
      results[i] = run({"cache", "c" + std::to_string(i / 2) + ".db", "scan", "S"});
    });
  }
  for (std::thread& t : runs) t.join();
  for (int i = 0; i < 2 * pairs; ++i) {
    EXPECT_EQ(0, results[i].status) << "run " << i << "\n" << results[i].out;
  }
}

// A cache of this program that SQLite finds damaged is set aside under a new name, kept, and
// a new one is started: the runs go on as without it.
TEST_F(CacheTest, ADamagedCacheIsSetAsideAndANewOneStarted) {
  for (int i = 0; i < 300; ++i) {
    writeFile(at("S/a-rather-long-folder-name-to-fill-pages/" + std::to_string(i)),
              std::to_string(i));
  }
  letFilesSettle();
  // A backup reads every file, and so records them all.
  RunResult r = run({"cache", "c.db", "scancopynew", "S", "T0"});
  ASSERT_EQ(0, r.status) << r.out;
  // Every page but the first, which holds the header, overwritten with garbage.
  std::string bytes = readFile(at("c.db"));
  ASSERT_GE(bytes.size(), 4u * 4096) << "the cache is too small to damage in its middle";
  for (size_t i = 4096; i < bytes.size() - 4096; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  writeFile(at("c.db"), bytes);
  setMode(at("c.db"), 0600);
  for (int round = 1; round <= 2; ++round) {
    const std::string target = "T" + std::to_string(round);
    r = run({"threads", "1", "cache", "c.db", "scancopynew", "S", target});
    EXPECT_EQ(0, r.status) << r.out;
    const std::string setAside =
        "The files cache c.db was damaged: it is kept as c.db.damaged-1, and a new one is "
        "started.";
    EXPECT_EQ(round == 1 ? 1 : 0, std::count(r.lines.begin(), r.lines.end(), setAside))
        << r.out;
    EXPECT_EQ(filesBelow(at("S")), filesBelow(at(target)));
  }
  EXPECT_EQ(bytes, readFile(at("c.db.damaged-1")));
  EXPECT_EQ(0600u, modeOf(at("c.db")));
  EXPECT_FALSE(pathExists(at("c.db.damaged-2")));
}

// A file system image mounted in turn on one loop device at one folder: another file
// system at the same path on the same device number.
class CacheFileSystemTest : public CacheTest {
 protected:
  void TearDown() override {
    if (mounted) shell("umount " + at("mnt"));
    if (!loop.empty()) shell("losetup -d " + loop);
    CacheTest::TearDown();
  }
  static bool shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
  }
  // An ext4 image with `inodeSize`-byte inodes and file system id `uuid` that holds one file
  // f with `contents`, its modification and change times set to one second.
  bool makeImage(const std::string& image, int inodeSize, const std::string& uuid,
                 const std::string& contents) {
    writeFile(at("src/f"), contents);
    bool ok = shell("mkfs.ext4 -q -F -I " + std::to_string(inodeSize) + " -U " + uuid + " -d " +
                    at("src") + " " + at(image) + " 8M");
    for (const char* field : {"ctime @1600000000", "ctime_extra 0", "mtime @1600000000",
                              "mtime_extra 0"}) {
      ok = ok && shell("debugfs -w -R 'sif /f " + std::string(field) + "' " + at(image));
    }
    return ok;
  }
  // Mounts `image` at mnt, on the loop device of the first image.
  bool mount(const std::string& image) {
    if (loop.empty()) {
      FILE* out = ::popen(("losetup -f --show " + at(image) + " 2>/dev/null").c_str(), "r");
      char name[64] = {};
      if (out == nullptr) return false;
      if (std::fgets(name, sizeof name, out) != nullptr) loop = std::string(name, std::strcspn(name, "\n"));
      ::pclose(out);
      if (loop.empty()) return false;
    } else if (!shell("losetup " + loop + " " + at(image))) {
      return false;
    }
    mounted = shell("mount " + loop + " " + at("mnt"));
    return mounted;
  }
  void unmount() {
    if (mounted && shell("umount " + at("mnt"))) mounted = false;
    if (!mounted && !loop.empty()) shell("losetup -d " + loop);
  }
  std::string loop;
  bool mounted = false;
};

// With one file of the same size and times, on the same device number and inode, the second
// image's file is read and copied anew: where the file system keeps whole-second change
// times (128-byte inodes) the cache is not used at all, even for the same file system id;
// where it keeps them to the nanosecond (256-byte inodes) it is used, and the file system id
// in the key tells the images apart.
TEST_F(CacheFileSystemTest, AnotherFileSystemOnTheSameDeviceNumberIsReadAnew) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  struct Case {
    int inodeSize;
    std::string uuid1, uuid2;
    bool cacheUsed;
  };
  const Case cases[] = {
      {128, "11111111-1111-1111-1111-111111111111", "11111111-1111-1111-1111-111111111111",
       false},
      // The system's id folds the UUID's halves together: these fold to different ids.
      {256, "12345678-1234-1234-1234-123456789abc", "87654321-4321-4321-4321-cba987654321",
       true},
  };
  makeDirs(at("mnt"));
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.inodeSize) + "-byte inodes";
    if (!makeImage("v1.img", c.inodeSize, c.uuid1, "version one!") ||
        !makeImage("v2.img", c.inodeSize, c.uuid2, "VERSION TWO!")) {
      GTEST_SKIP() << "mkfs.ext4 or debugfs cannot make the images here";
    }
    for (const char* file : {"c.db", "old.db", "st.tsd", "dl.tsd"}) std::remove(at(file).c_str());
    if (!mount("v1.img")) GTEST_SKIP() << "a loop device cannot be attached or mounted here";
    RunResult r = run({"cache", "c.db", "scancopynew", "mnt", "bk1", "save", "st.tsd"});
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_EQ("version one!", readFile(at("bk1/f"))) << name;
    unmount();
    ASSERT_TRUE(shell("cp -p " + at("c.db") + " " + at("old.db"))) << name;
    ASSERT_TRUE(mount("v2.img")) << name;
    // A download with the first image's bytes is no copy of what the second image holds, when
    // the saved state needs the digest of every file scanned.
    writeFile(at("dl/x"), "version one!");
    r = run({"cache", "old.db", "scan", "mnt", "save", "dl.tsd", "cleanup", "dl"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ((std::map<std::string, std::string>{{"x", "version one!"}}), filesBelow(at("dl")))
        << name << "\n" << r.out;
    r = run({"cache", "c.db", "load", "st.tsd", "scancopynew", "mnt", "bk2", "save", "st.tsd"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ((std::map<std::string, std::string>{{"f", "VERSION TWO!"}}), filesBelow(at("bk2")))
        << name;
    // The next backup of the same image takes the digest of its seen file from the cache only
    // where the cache is used on this file system.
    std::set<std::string> read;
    r = runTraced({"threads", "1", "cache", "c.db", "load", "st.tsd", "scancopynew", "mnt", "bk3"},
                  "mnt", read);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(c.cacheUsed ? std::set<std::string>{} : std::set<std::string>{"f"}, read) << name;
    unmount();
    for (const std::string dir : {"bk1", "bk2", "bk3", "dl", "dl-Twinsel-duplicates"}) {
      shell("rm -rf " + at(dir));
    }
  }
}

}  // namespace
