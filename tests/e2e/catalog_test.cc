// The backup catalog (`catalog FILE`) on real trees: a month of nightly runs with one
// command line, trees given back exactly as a night saw them, copies that are missing,
// damaged or behind a link, restores killed part way, and the checks of the copies.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "tests/e2e/harness.h"

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr int killedStatus = 128 + 9;  // SIGKILL; strace ends the same way as its tracee

std::string timeText(FileTime t) {
  return std::to_string(t.sec) + "." + std::to_string(t.nsec);
}

std::string octalOf(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// Everything at and below `dir`, one sorted line per entry: its type, path below `dir` ("" for
// `dir` itself), mode and modification time, and for a file its whole contents.
Lines snapshot(const std::string& dir) {
  Lines out;
  const auto add = [&](const std::string& path, const std::string& rel) {
    const fs::file_status st = fs::symlink_status(path);
    const std::string meta = octalOf(modeOf(path)) + " " + timeText(modTimeOf(path));
    if (fs::is_symlink(st)) {
      out.push_back("l " + rel + " -> " + fs::read_symlink(path).string());
    } else if (fs::is_directory(st)) {
      out.push_back("d " + rel + " " + meta);
    } else {
      out.push_back("f " + rel + " " + meta + " " + readFile(path));
    }
  };
  add(dir, "");
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    add(it->path().string(), it->path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of `lines` that do not name a restore's temporary file.
Lines withoutTemporaries(const Lines& lines) {
  Lines out;
  for (const std::string& l : lines) {
    if (l.find(".twinsel-restore-") == std::string::npos) out.push_back(l);
  }
  return out;
}

// strace words that send SIGKILL at the `when`-th call of `syscall` in a thread.
Lines killAt(const std::string& syscall, long when) {
  return {"strace", "-f",  "-qq", "-o", "/dev/null", "-e", "trace=" + syscall,
          "-e",     "inject=" + syscall + ":signal=SIGKILL:when=" + std::to_string(when)};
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
  std::remove(traceFile.c_str());
  long most = 0;
  for (const auto& [thread, calls] : perThread) most = std::max(most, calls);
  return most;
}

class CatalogTest : public EndToEnd {
 protected:
  // The catalog is refused in a folder that other users may write.
  void SetUp() override {
    EndToEnd::SetUp();
    setMode(root, 0755);
    makeDirs(at("B"));
    setMode(at("B"), 0755);
  }
  RunResult run(const Lines& args, RunOptions options = {}) {
    options.cwd = root;
    return runBinary(args, options);
  }
  // One night's backup of H into B/`night` with the catalog B/home.db.
  Lines night(const std::string& folder) {
    return {"threads", "1", "catalog", "B/home.db", "scancopynew", "H", "B/" + folder};
  }
  // Runs a restore of `dir` into `target` with the catalog B/home.db, after `options`.
  RunResult restore(const Lines& options, const std::string& dir, const std::string& target) {
    Lines args = {"threads", "1", "catalog", "B/home.db"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"restore", dir, target});
    return run(args);
  }
  // Whether `r` says that it restores H as run `run` saw it.
  bool restoresRun(const RunResult& r, int run) {
    const std::string start = "Restoring " + at("H") + " as run " + std::to_string(run) + " of ";
    return std::count_if(r.lines.begin(), r.lines.end(),
                         [&](const std::string& l) { return l.starts_with(start); }) == 1;
  }
};

// The contents of the regular files below `dir`, each once.
std::set<std::string> contentsBelow(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& [path, bytes] : filesBelow(dir)) out.insert(bytes);
  return out;
}

// A month in small: one command line every night, with the tree changed between nights in
// every way a home folder changes, one night killed part way and the last one too. Each
// night copies only contents that no finished night has a copy of, and every finished night
// comes back exactly: paths, bytes, modes and times of files and directories, nothing more.
TEST_F(CatalogTest, AMonthOfNightsComesBackExactlyNightByNight) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  const std::string h = at("H");
  writeFile(h + "/docs/report.txt", "report v1");
  writeFile(h + "/docs/notes.txt", "notes");
  writeFile(h + "/photos/a.jpg", "photo a");
  writeFile(h + "/old/keep.txt", "keep");
  writeFile(h + "/todo.txt", "todo v1");
  setModTime(h + "/docs/notes.txt", {1'600'000'000, 123'456'789});
  setMode(h + "/old", 0750);

  // What changes before each night; a night marked killed dies at its `killAt`-th rename.
  struct Night {
    std::function<void()> change;
    long killAtRename = 0;
  };
  const auto edit = [](const std::string& path, const std::string& bytes) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);  // in place
    f << bytes;
    ASSERT_TRUE(f.good()) << path;
  };
  const auto move = [](const std::string& from, const std::string& to) {
    fs::rename(from, to);
  };
  const std::vector<Night> nights = {
      {[] {}},
      {[&] {
         edit(h + "/docs/report.txt", "report v2");
         writeFile(h + "/photos/b.jpg", "photo b");
         writeFile(h + "/photos/c.jpg", "photo c");
       }},
      {[&] {
         move(h + "/docs/notes.txt", h + "/docs/notes-2026.txt");
         move(h + "/photos/a.jpg", h + "/old/a.jpg");
         writeFile(h + "/todo.txt", "todo v2");
       }},
      {[&] {
         move(h + "/old", h + "/archive");
         fs::remove(h + "/photos/c.jpg");
         writeFile(h + "/todo.txt", "todo v1");
       }},
      {[&] {
         setMode(h + "/docs/report.txt", 0600);
         setModTime(h + "/archive/keep.txt", {1'500'000'000, 5});
         writeFile(h + "/photos/d.jpg", "photo d");
       }},
      {[&] {
         writeFile(h + "/photos/e.jpg", "photo e");
         writeFile(h + "/photos/f.jpg", "photo f");
       },
       2},
      {[&] {
         edit(h + "/docs/report.txt", "report v3");
         writeFile(h + "/photos/g.jpg", "photo g");
       }},
      {[] {}},
      {[&] {
         writeFile(h + "/photos/h.jpg", "photo h");
         writeFile(h + "/photos/i.jpg", "photo i");
       },
       2},
  };
  std::map<int, Lines> seen;  // the tree after each finished night
  std::set<std::string> backedUp;
  int64_t beforeFourth = 0;  // a second after the third night ended and before the fourth
  for (size_t i = 0; i < nights.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    const std::string folder = "night" + std::to_string(n);
    nights[i].change();
    if (n == 4) {
      beforeFourth = std::time(nullptr) + 1;
      while (std::time(nullptr) < beforeFourth) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (nights[i].killAtRename != 0) {
      RunOptions killed;
      killed.cwd = root;
      killed.prefix = killAt("renameat2", nights[i].killAtRename);
      const RunResult r = runBinary(night(folder), killed);
      ASSERT_EQ(killedStatus, r.status) << "night " << n << "\n" << r.out;
      if (n == 6) {
        // Until the next night, a restore takes the fifth.
        const RunResult back = restore({}, "H", "R/after-killed");
        EXPECT_EQ(0, back.status) << back.out;
        EXPECT_TRUE(restoresRun(back, 5)) << back.out;
        EXPECT_EQ(seen[5], snapshot(at("R/after-killed")));
      }
      continue;
    }
    const Lines before = snapshot(h);
    const RunResult r = run(night(folder));
    ASSERT_EQ(0, r.status) << "night " << n << "\n" << r.out;
    seen[n] = snapshot(h);
    ASSERT_EQ(before, seen[n]) << "night " << n << " changed the tree it backed up";
    // Only contents that no finished night copied, each once.
    std::set<std::string> fresh;
    for (const auto& [path, bytes] : filesBelow(h)) {
      if (!backedUp.contains(bytes)) fresh.insert(bytes);
    }
    const auto copies = filesBelow(at("B/" + folder));
    EXPECT_EQ(fresh.size(), copies.size()) << "night " << n;
    EXPECT_EQ(fresh, contentsBelow(at("B/" + folder))) << "night " << n;
    const long copyLines =
        std::count_if(r.lines.begin(), r.lines.end(), [](const std::string& l) {
          return l.starts_with("Copying never seen before file ");
        });
    EXPECT_EQ(static_cast<long>(fresh.size()), copyLines) << "night " << n << "\n" << r.out;
    backedUp.insert(fresh.begin(), fresh.end());
  }
  ASSERT_EQ(7u, seen.size());
  EXPECT_NE(seen[7], snapshot(h));  // the killed last night saw two more photos

  const RunResult runs = run({"catalog", "B/home.db", "runs"});
  EXPECT_EQ(0, runs.status) << runs.out;
  Lines unfinished;
  for (const std::string& l : runs.lines) {
    if (l.ends_with(", never finished (interrupted, or still running).")) {
      unfinished.push_back(l.substr(0, l.find(" of ")));
    }
  }
  EXPECT_EQ((Lines{"Run 6", "Run 9"}), unfinished) << runs.out;

  struct Restore {
    Lines options;
    int night;
  };
  const Restore restores[] = {
      {{"fromrun", "1"}, 1},
      {{"fromrun", "2"}, 2},
      {{"asof", std::to_string(beforeFourth)}, 3},
      {{"fromrun", "4"}, 4},
      {{"fromrun", "7"}, 7},
      {{}, 8},                   // the last finished night, not the killed one after it
      {{"asof", "0m"}, 8},       // before now: the same
  };
  int k = 0;
  for (const Restore& c : restores) {
    const std::string target = "R/" + std::to_string(k++);
    const RunResult r = restore(c.options, "H", target);
    EXPECT_EQ(0, r.status) << target << "\n" << r.out;
    EXPECT_TRUE(restoresRun(r, c.night)) << target << "\n" << r.out;
    EXPECT_EQ(seen[c.night], snapshot(at(target))) << target << " as night " << c.night;
  }
}

// A content with a lost copy is restored from another copy of it; one whose only copy holds
// other bytes (same size) is reported with its line and not put back; everything else is
// restored, and the run ends with status 2.
TEST_F(CatalogTest, ARestoreTakesAnotherCopyOrReportsAContentWithNone) {
  writeFile(at("H/x1"), "content X");
  writeFile(at("H/x2"), "content X");
  writeFile(at("H/y"), "content Y");
  writeFile(at("H/d/z"), "content Z");
  // Every file copied, so the content X has two copies.
  const RunResult backup =
      run({"threads", "1", "catalog", "B/home.db", "scancopyallnew", "H", "B/n1"});
  ASSERT_EQ(0, backup.status) << backup.out;
  std::remove(at("B/n1/x1").c_str());
  writeFile(at("B/n1/y"), "CONTENT Y");

  const RunResult r = restore({}, "H", "T");
  EXPECT_EQ(2, r.status) << r.out;
  const std::string gone = "open " + at("B/n1/x1") + ": no such file or directory";
  const Lines tail(r.lines.begin() + std::min<size_t>(4, r.lines.size()), r.lines.end());
  EXPECT_EQ((Lines{"Restored " + at("T/d/z") + " from " + at("B/n1/d/z") + ".",
                   "The copy " + at("B/n1/x1") + " cannot be read: " + gone,
                   "Restored " + at("T/x1") + " from " + at("B/n1/x2") + ".",
                   "The copy " + at("B/n1/x1") + " cannot be read: " + gone,
                   "Restored " + at("T/x2") + " from " + at("B/n1/x2") + ".",
                   "The copy " + at("B/n1/y") + " cannot be used: " + at("B/n1/y") +
                       " holds other bytes than were backed up",
                   "No intact copy of " + at("H/y") + " is left, so it was not restored.",
                   "Applying permissions and modification dates to 2 directories.",
                   "Finished the restore of H.", "No more commands to execute."}),
            tail)
      << r.out;
  EXPECT_EQ((Lines{"d d/", "f d/z content Z", "f x1 content X", "f x2 content X"}),
            listTree(at("T")));

  // Again over what is there: an identical file counts as restored, another is kept.
  writeFile(at("T/x1"), "changed");
  const RunResult again = restore({}, "H", "T");
  EXPECT_EQ(2, again.status) << again.out;
  for (const std::string& line :
       {"Target file " + at("T/x1") + " exists, so " + at("H/x1") + " was not restored.",
        "Target file " + at("T/x2") + " already holds the contents of " + at("H/x2") +
            ": counted as restored."}) {
    EXPECT_EQ(1, std::count(again.lines.begin(), again.lines.end(), line)) << line << "\n"
                                                                          << again.out;
  }
  EXPECT_EQ((Lines{"d d/", "f d/z content Z", "f x1 changed", "f x2 content X"}),
            listTree(at("T")));
}

// A restore killed part way, at a rename or an open, leaves no partial file under a real
// name, and run again it finishes with every file and directory right. Its temporary files
// may stay behind under their temporary names only.
TEST_F(CatalogTest, ARestoreKilledPartWayFinishesWhenRunAgain) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  for (int i = 0; i < 6; ++i) {
    const std::string rel = "H/d" + std::to_string(i % 2) + "/f" + std::to_string(i);
    writeFile(at(rel), "file " + std::to_string(i) + std::string(i * 3000, 'x'));
    setModTime(at(rel), {1'600'000'000 + i, i});
  }
  writeFile(at("H/big"), std::string(3 << 20, 'b'));  // written in several chunks
  setMode(at("H/d1"), 0750);
  setModTime(at("H/d0"), {1'500'000'000, 7});
  const RunResult backup = run(night("n1"));
  ASSERT_EQ(0, backup.status) << backup.out;
  const Lines want = snapshot(at("H"));
  const auto files = filesBelow(at("H"));
  const Lines args = {"threads", "1", "catalog", "B/home.db", "restore", "H", "T"};
  struct Point {
    std::string syscall;
    long when;
  };
  // In the copy of the first file (big), at its first rename and at a later one, and at
  // opens spread over the run.
  std::vector<Point> points = {{"pwrite64", 2}, {"renameat2", 1}, {"renameat2", 4}};
  const long opens = callsPerThread(args, "openat", at("opens.txt"), root);
  fs::remove_all(at("T"));
  ASSERT_GT(opens, 12);
  for (const long when : {opens / 2, opens - 8, opens - 4}) points.push_back({"openat", when});
  int k = 0;
  for (const Point& p : points) {
    const std::string what = "killed at call " + std::to_string(p.when) + " of " + p.syscall;
    const std::string target = "R/" + std::to_string(k++);
    Lines words = args;
    words.back() = target;
    RunOptions killed;
    killed.cwd = root;
    killed.prefix = killAt(p.syscall, p.when);
    const RunResult hit = runBinary(words, killed);
    EXPECT_EQ(killedStatus, hit.status) << what << "\n" << hit.out;
    for (const auto& [rel, bytes] : filesBelow(at(target))) {
      if (rel.find(".twinsel-restore-") != std::string::npos) continue;
      EXPECT_TRUE(files.at(rel) == bytes)
          << what << ": " << rel << " holds " << bytes.size() << " bytes";
    }
    const RunResult again = run(words);
    EXPECT_EQ(0, again.status) << what << "\n" << again.out;
    const Lines found = snapshot(at(target));
    EXPECT_EQ(want, withoutTemporaries(found)) << what;
    if (found.size() != want.size()) {
      std::cout << what << ": " << found.size() - want.size() << " temporary file(s) left\n";
    }
  }
}

// Nothing that is a link is followed: not a link in the target where the restore must make
// a folder, not a link in the backup in place of a copy or of a folder on the way to one,
// even where the file behind the link holds the right bytes.
TEST_F(CatalogTest, ARestoreFollowsNoLinkInTheTargetOrInTheBackup) {
  writeFile(at("H/docs/report.txt"), "report");
  writeFile(at("H/x1"), "content X");
  writeFile(at("H/x2"), "content X");
  writeFile(at("H/sub/f"), "content F");
  const RunResult backup =
      run({"threads", "1", "catalog", "B/home.db", "scancopyallnew", "H", "B/n1"});
  ASSERT_EQ(0, backup.status) << backup.out;

  // The target: its folder docs is a link to a folder outside it.
  makeDirs(at("outside"));
  makeDirs(at("T"));
  fs::create_directory_symlink(at("outside"), at("T/docs"));
  const RunResult r = restore({}, "H", "T");
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_EQ(Lines{}, listTree(at("outside")));
  EXPECT_EQ(1, std::count_if(r.lines.begin(), r.lines.end(), [&](const std::string& l) {
              return l.starts_with("Failed to restore " + at("T/docs/report.txt") + ": ");
            }))
      << r.out;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at("T/docs"))));
  EXPECT_EQ((std::map<std::string, std::string>{
                {"sub/f", "content F"}, {"x1", "content X"}, {"x2", "content X"}}),
            filesBelow(at("T")));

  // The backup: a copy and a folder replaced by links to the very bytes they held.
  fs::rename(at("B/n1/x1"), at("decoy-x"));
  fs::create_symlink(at("decoy-x"), at("B/n1/x1"));
  fs::rename(at("B/n1/sub"), at("decoy-sub"));
  fs::create_directory_symlink(at("decoy-sub"), at("B/n1/sub"));
  const RunResult again = restore({}, "H", "U");
  EXPECT_EQ(2, again.status) << again.out;
  const Lines wanted = {
      "Restored " + at("U/x1") + " from " + at("B/n1/x2") + ".",
      "Restored " + at("U/x2") + " from " + at("B/n1/x2") + ".",
      "No intact copy of " + at("H/sub/f") + " is left, so it was not restored."};
  for (const std::string& line : wanted) {
    EXPECT_EQ(1, std::count(again.lines.begin(), again.lines.end(), line)) << line << "\n"
                                                                          << again.out;
  }
  EXPECT_EQ((Lines{"d docs/", "d sub/", "f docs/report.txt report", "f x1 content X",
                   "f x2 content X"}),
            listTree(at("U")));
}

// Several tasks restore at once: every file and directory comes back exactly, so a directory
// got its time and mode only after every file below it was in place, each file with one
// whole line; killed part way in any task, the restore run again finishes.
TEST_F(CatalogTest, ARestoreBySeveralTasksComesBackExactlyAndFinishesWhenKilled) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 24; ++i) {
    const std::string rel = std::string(i % 3 == 0   ? "d0"
                                        : i % 3 == 1 ? "d0/e"
                                                     : "d1") +
                            "/f" + std::to_string(10 + i);
    files[rel] = "file " + std::to_string(i) + std::string(i * 500, 'x');
  }
  // Last in the order, still being written when every file has been handed out.
  for (const char* rel : {"d1/z0", "d1/z1", "d1/z2"}) files[rel] = std::string(2 << 20, rel[4]);
  int k = 0;
  for (const auto& [rel, bytes] : files) {
    writeFile(at("H/" + rel), bytes);
    setModTime(at("H/" + rel), {1'600'000'000 + k++, 0});
  }
  setMode(at("H/d1"), 0750);
  setModTime(at("H/d0/e"), {1'500'000'000, 1});
  setModTime(at("H/d0"), {1'500'000'000, 2});
  setModTime(at("H/d1"), {1'500'000'000, 3});
  const RunResult backup = run(night("n1"));
  ASSERT_EQ(0, backup.status) << backup.out;
  const Lines want = snapshot(at("H"));

  const RunResult r = run({"threads", "4", "catalog", "B/home.db", "restore", "H", "R/all"});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(want, snapshot(at("R/all")));
  Lines restored, wanted;
  for (const std::string& l : r.lines) {
    if (l.starts_with("Restored ")) restored.push_back(l);
  }
  for (const auto& [rel, bytes] : files) {
    wanted.push_back("Restored " + at("R/all/" + rel) + " from " + at("B/n1/" + rel) + ".");
  }
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(wanted, restored) << r.out;
  ASSERT_GE(r.lines.size(), 3u);
  EXPECT_EQ("Applying permissions and modification dates to 4 directories.",
            r.lines[r.lines.size() - 3])
      << r.out;

  const Lines args = {"threads", "3", "catalog", "B/home.db", "restore", "H"};
  const std::pair<std::string, long> points[] = {
      {"pwrite64", 2}, {"renameat2", 2}, {"renameat2", 5}, {"openat", 8}};
  for (const auto& [syscall, when] : points) {
    const std::string what = "killed at call " + std::to_string(when) + " of " + syscall;
    Lines words = args;
    words.push_back("R/" + std::to_string(k++));
    RunOptions killed;
    killed.cwd = root;
    killed.prefix = killAt(syscall, when);
    const RunResult hit = runBinary(words, killed);
    EXPECT_EQ(killedStatus, hit.status) << what << "\n" << hit.out;
    for (const auto& [rel, bytes] : filesBelow(at(words.back()))) {
      if (rel.find(".twinsel-restore-") != std::string::npos) continue;
      EXPECT_TRUE(files.at(rel) == bytes)
          << what << ": " << rel << " holds " << bytes.size() << " bytes";
    }
    const RunResult again = run(words);
    EXPECT_EQ(0, again.status) << what << "\n" << again.out;
    EXPECT_EQ(want, withoutTemporaries(snapshot(at(words.back())))) << what;
  }
}

// checkcopies finds a deleted and a damaged copy; the next night copies both contents
// again, and a second check is clean.
TEST_F(CatalogTest, ACheckFindsLostCopiesAndTheNextNightCopiesThemAgain) {
  for (const char* name : {"a", "b", "c"}) writeFile(at(std::string("H/") + name), name);
  const RunResult first = run(night("n1"));
  ASSERT_EQ(0, first.status) << first.out;
  std::remove(at("B/n1/a").c_str());
  writeFile(at("B/n1/b"), "B");
  const Lines check = {"threads", "1", "catalog", "B/home.db", "checkcopies"};
  const Lines quick = {"threads", "1", "catalog", "B/home.db", "checkcopiesquick"};
  const std::string hexA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
  const std::string hexB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
  const std::string missing = "The copy " + at("B/n1/a") + " is missing: open " +
                              at("B/n1/a") + ": no such file or directory";
  const auto again = [&](const std::string& hex, const std::string& copy) {
    return "No intact copy of the content " + hex + " (as in " + at(copy) +
           ") is left: the next backup copies it again.";
  };
  const std::string start = "Starting the check of the copies in the catalog...";
  const std::string end = "Finished the check of the copies in the catalog.";
  const Lines head = {"Will be using 1 hashing thread from now on.",
                      "Will be keeping a catalog of the backups in B/home.db from now on.",
                      start};
  const auto withFrame = [&](Lines body) {
    Lines out = head;
    out.insert(out.end(), body.begin(), body.end());
    out.insert(out.end(), {end, "No more commands to execute."});
    std::sort(out.begin(), out.end());
    return out;
  };
  RunResult r = run(quick);
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_EQ(withFrame({missing, again(hexA, "B/n1/a"),
                       "Checked 3 copies: 2 intact, 1 missing, 0 damaged."}),
            sortedLines(r));
  r = run(check);
  EXPECT_EQ(2, r.status) << r.out;
  EXPECT_EQ(withFrame({missing,
                       "The copy " + at("B/n1/b") + " holds other bytes than were backed up.",
                       again(hexA, "B/n1/a"), again(hexB, "B/n1/b"),
                       "Checked 3 copies: 1 intact, 1 missing, 1 damaged."}),
            sortedLines(r));

  const RunResult second = run(night("n2"));
  ASSERT_EQ(0, second.status) << second.out;
  EXPECT_EQ((Lines{"f a a", "f b b"}), listTree(at("B/n2")));
  r = run(check);
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(withFrame({"Checked 3 copies: 3 intact, 0 missing, 0 damaged."}), sortedLines(r));
  // A restore takes the new copies.
  const RunResult back = restore({}, "H", "T");
  EXPECT_EQ(0, back.status) << back.out;
  EXPECT_EQ((Lines{"f a a", "f b b", "f c c"}), listTree(at("T")));
}

// A catalog that others may read is refused before anything runs, and so is a restore with
// no catalog named before it.
TEST_F(CatalogTest, AnOpenCatalogOrNoCatalogIsRefusedBeforeAnythingRuns) {
  writeFile(at("H/a"), "a");
  writeFile(at("B/open.db"), "");
  setMode(at("B/open.db"), 0644);
  struct Case {
    Lines args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {{"catalog", "B/open.db", "scancopynew", "H", "B/n1"},
       4,
       "Cannot use the catalog B/open.db: it has mode 0644, and a catalog must be readable and "
       "writable by its owner only (0600)"},
      {{"restore", "H", "T"},
       3,
       "There is no catalog for 'restore': name one with \"catalog FILE\" before it."},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(c.status, r.status) << c.line;
    EXPECT_EQ(Lines{c.line}, r.lines);
  }
  EXPECT_FALSE(pathExists(at("B/n1")));
  EXPECT_FALSE(pathExists(at("T")));
  EXPECT_EQ(0644u, modeOf(at("B/open.db")));
}

}  // namespace
