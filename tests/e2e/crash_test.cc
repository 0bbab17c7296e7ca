// Runs killed at chosen system calls. Whatever moment a run dies at, every file is whole and
// in exactly one place, a backup never holds a partial file under its real name, and a state
// file is the old one or the complete new one; running the command again finishes the work.
//
// The kill points are chosen by the test itself: a whole run is traced first, and the points
// are spread over the calls that it made, so they stay valid when the program's calls change.
// strace counts the calls of each thread on its own, so a point is the n-th call of one
// system call in whichever thread reaches it first.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/e2e/harness.h"
#include "tests/e2e/proof_trees.h"

namespace {

using namespace proof;

constexpr int killedStatus = 128 + 9;  // SIGKILL; strace ends the same way as its tracee

// Everything below `dir` apart from the top-level entries named in `skip`: one line per
// entry with its type, mode and, for a file, its whole contents.
Lines snapshotExcept(const std::string& dir, const std::set<std::string>& skip) {
  Lines out;
  const auto add = [&](const fs::path& p) {
    const std::string rel = p.lexically_relative(dir).string();
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);
    if (fs::is_symlink(st)) {
      out.push_back("l " + rel + " -> " + fs::read_symlink(p, ec).string());
    } else if (fs::is_directory(st)) {
      out.push_back("d " + rel + " " + octal(modeOf(p.string())));
    } else {
      out.push_back("f " + rel + " " + octal(modeOf(p.string())) + " " + readFile(p.string()));
    }
  };
  std::error_code ec;
  for (const fs::directory_entry& top : fs::directory_iterator(dir, ec)) {
    if (skip.contains(top.path().filename().string())) continue;
    add(top.path());
    if (!top.is_directory(ec) || top.is_symlink(ec)) continue;
    for (auto it = fs::recursive_directory_iterator(top.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      add(it->path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string nameOf(const std::string& rel) { return rel.substr(rel.find_last_of('/') + 1); }

// One kill: the `when`-th call of `syscall` in a thread.
struct KillPoint {
  std::string syscall;
  long when = 0;
};

std::string describe(const KillPoint& p) {
  return "killed at call " + std::to_string(p.when) + " of " + p.syscall;
}

Lines killedAt(const KillPoint& p) {
  return {"strace",
          "-f",
          "-qq",
          "-o",
          "/dev/null",
          "-e",
          "trace=" + p.syscall,
          "-e",
          "inject=" + p.syscall + ":signal=SIGKILL:when=" + std::to_string(p.when)};
}

// Runs `args` to its end under strace, tracing the system calls in `plan`, and returns per
// system call the most calls that one thread made.
std::map<std::string, long> countCalls(const Lines& args,
                                       const std::vector<std::pair<std::string, int>>& plan,
                                       const std::string& traceFile) {
  std::string names;
  for (const auto& [syscall, points] : plan) names += (names.empty() ? "" : ",") + syscall;
  RunOptions traced;
  traced.prefix = {"strace", "-f", "-qq", "-o", traceFile, "-e", "trace=" + names};
  const RunResult r = runBinary(args, traced);
  EXPECT_EQ(0, r.status) << r.out;

  std::map<std::pair<std::string, std::string>, long> perThread;  // (thread, call) -> calls
  static const std::regex callStart(R"(^(\d+) +([a-z0-9_]+)\()");
  std::ifstream in(traceFile);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, m, callStart)) ++perThread[{m[1], m[2]}];
  }
  std::map<std::string, long> most;
  for (const auto& [key, n] : perThread) most[key.second] = std::max(most[key.second], n);
  return most;
}

// `points` call numbers out of 1..count, evenly spread, the first and the last included.
std::vector<long> spread(long count, int points) {
  std::vector<long> out;
  if (points == 1) return {1 + (count - 1) / 2};
  for (int i = 0; i < points; ++i) {
    const long n = 1 + (count - 1) * i / (points - 1);
    if (out.empty() || out.back() != n) out.push_back(n);
  }
  return out;
}

// Kill points for the system calls of `plan` (a name and the points it gets) that the run
// makes at all; when they come to fewer than `atLeast`, each call gets more in turn.
std::vector<KillPoint> choosePoints(const std::map<std::string, long>& counts,
                                    std::vector<std::pair<std::string, int>> plan, int atLeast) {
  std::vector<KillPoint> out;
  for (int round = 0; round < 100; ++round) {
    out.clear();
    for (const auto& [syscall, points] : plan) {
      const auto found = counts.find(syscall);
      if (found == counts.end() || points == 0) continue;
      for (long n : spread(found->second, points)) out.push_back({syscall, n});
    }
    if (static_cast<int>(out.size()) >= atLeast) break;
    for (auto& entry : plan) ++entry.second;
  }
  return out;
}

struct Tally {
  int kills = 0;
  int survived = 0;
  int notReached = 0;
  std::string notReachedPoints;
};

// Kills `args` at every point; after each kill `check` lists what is wrong, then `rerun`
// runs the command again to its end and lists what is wrong then. Prints the summary line.
void killAtEveryPoint(const std::string& title, const std::vector<KillPoint>& points,
                      const Lines& args, const std::function<void()>& prepare,
                      const std::function<Lines(bool finished)>& check,
                      const std::function<Lines()>& rerun) {
  Tally tally;
  for (const KillPoint& point : points) {
    prepare();
    RunOptions killed;
    killed.prefix = killedAt(point);
    const RunResult r = runBinary(args, killed);
    if (r.status != killedStatus && r.status != 0) {
      ADD_FAILURE() << describe(point) << ": the run ended with status " << r.status << "\n"
                    << r.out;
      continue;
    }
    Lines problems = check(r.status == 0);
    if (r.status == 0) {
      ++tally.notReached;  // the run made fewer calls this time; it is still checked
      tally.notReachedPoints += " " + point.syscall + ":" + std::to_string(point.when);
    } else {
      ++tally.kills;
      const Lines later = rerun();
      problems.insert(problems.end(), later.begin(), later.end());
      if (problems.empty()) ++tally.survived;
    }
    // A few problems name the fault; the rest of a long list only repeats it.
    constexpr size_t shown = 5;
    for (size_t i = 0; i < std::min(problems.size(), shown); ++i) {
      ADD_FAILURE() << describe(point) << ": " << problems[i];
    }
    if (problems.size() > shown) {
      ADD_FAILURE() << describe(point) << ": and " << problems.size() - shown << " more problems";
    }
  }
  std::ostringstream summary;
  summary << "proof: " << title << ": " << tally.kills << " kills, ";
  if (tally.survived == tally.kills) {
    summary << "all survived";
  } else {
    summary << tally.survived << " survived, " << tally.kills - tally.survived << " did not";
  }
  if (tally.notReached > 0) {
    summary << " (" << tally.notReached << (tally.notReached == 1 ? " point" : " points")
            << " not reached: the run ended first)";
  }
  std::cout << summary.str() << std::endl;
  if (tally.notReached > 0) std::cout << "not reached:" << tally.notReachedPoints << std::endl;
}

class CrashTest : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    if (std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "strace cannot trace a process here, so no run can be killed at a "
                      "chosen system call";
    }
  }
};

TEST_F(CrashTest, AKilledScancleanupLosesNothingAndARerunFinishesIt) {
  const std::string r = at("R");
  const Tree tree = duplicatesTree();
  // Neighbours that a cleanup of R must leave alone, one of them with a name that begins
  // with R's name.
  writeFile(at("R-other/a1/f1"), "content 1\n");
  writeFile(at("R.txt"), "content 2\n");
  const Lines outside = snapshotExcept(root, {"R", "R" + dups});
  const Lines args = {"threads", "2", "scancleanup", r};
  const auto prepare = [&] {
    removeTree(r);
    removeTree(r + dups);
    buildTree(r, tree);
  };

  const std::vector<std::pair<std::string, int>> plan = {
      {"renameat2", 12}, {"renameat", 12}, {"rename", 12}, {"mkdirat", 5}, {"mkdir", 5},
      {"fchmod", 4},     {"fchmodat", 4},  {"chmod", 4},   {"write", 4},   {"unlinkat", 3},
      {"rmdir", 3},      {"utimensat", 3}, {"fsync", 2},   {"syncfs", 2},  {"fdatasync", 2}};
  prepare();
  const std::map<std::string, long> counts = countCalls(args, plan, at("trace"));
  ASSERT_EQ(Lines{}, cleanupProblems(tree.files, r, true)) << "a run without a kill";
  const std::vector<KillPoint> points = choosePoints(counts, plan, 36);
  ASSERT_GE(points.size(), 30u);

  killAtEveryPoint(
      "scancleanup", points, args, prepare,
      [&](bool finished) {
        Lines problems = cleanupProblems(tree.files, r, finished);
        if (snapshotExcept(root, {"R", "R" + dups, "trace"}) != outside) {
          problems.push_back("something outside the tree and its duplicates tree changed");
        }
        return problems;
      },
      [&] {
        const RunResult again = runBinary(args);
        Lines problems = cleanupProblems(tree.files, r, true);
        if (again.status != 0) {
          problems.push_back("the rerun ended with status " + std::to_string(again.status) + ": " +
                             (again.lines.empty() ? "" : again.lines.back()));
        }
        return problems;
      });
}

// The duplicates tree again, with large files that take more than one call to copy and
// read-only files.
Tree backupTree() {
  Tree t = duplicatesTree();
  for (uint32_t i = 0; i < 3; ++i)
    t.files["big/b" + std::to_string(i)] = noise(300'000 + i * 4'097, i);
  int n = 0;
  for (const auto& [rel, contents] : t.files) {
    if (++n % 11 == 0) t.fileModes[rel] = 0444;
  }
  return t;
}

bool isTemporaryCopy(const std::string& rel) { return nameOf(rel).starts_with(".twinsel-copy-"); }

// Problems with a backup below `dst` of the files `source`: a file under its real name must
// hold its source's contents. Once `finished`, every content of the source is there.
Lines backupProblems(const Files& source, const std::string& dst, bool finished) {
  Lines problems;
  std::set<std::string> contents;
  for (const auto& [rel, data] : filesBelow(dst)) {
    if (isTemporaryCopy(rel)) continue;
    const auto from = source.find(rel);
    if (from == source.end()) {
      problems.push_back(rel + " has no source");
    } else if (from->second != data) {
      problems.push_back(rel + " differs from its source (" + std::to_string(data.size()) +
                         " bytes of " + std::to_string(from->second.size()) + ")");
    }
    contents.insert(data);
  }
  if (finished) {
    for (const auto& [rel, data] : source) {
      if (!contents.contains(data))
        problems.push_back("the contents of " + rel + " are not backed up");
    }
  }
  return problems;
}

TEST_F(CrashTest, AKilledScancopynewLeavesNoPartialFileAndARerunFinishesTheBackup) {
  const std::string src = at("SRC"), dst = at("DST");
  const Tree tree = backupTree();
  buildTree(src, tree);
  writeFile(at("DST-other/f"), "content 1\n");
  const Lines outside = snapshotExcept(root, {"DST"});
  const Lines args = {"threads", "2", "scancopynew", src, dst};
  // The files already in the backup count as seen; temporaries left by a kill do not.
  const Lines rerunArgs = {"exclude",   "/\\.twinsel-copy-[^/]*$",
                           "scan",      dst,
                           "noexclude", "threads",
                           "2",         "scancopynew",
                           src,         dst};
  const auto prepare = [&] { removeTree(dst); };

  const std::vector<std::pair<std::string, int>> plan = {
      {"copy_file_range", 6}, {"sendfile", 6}, {"write", 6},    {"pwrite64", 4},  {"renameat2", 6},
      {"renameat", 6},        {"rename", 6},   {"linkat", 4},   {"openat", 4},    {"mkdirat", 3},
      {"mkdir", 3},           {"fchmod", 3},   {"fchmodat", 3}, {"utimensat", 2}, {"fsync", 2},
      {"fdatasync", 2},       {"syncfs", 2}};
  prepare();
  const std::map<std::string, long> counts = countCalls(args, plan, at("trace"));
  ASSERT_EQ(Lines{}, backupProblems(tree.files, dst, true)) << "a run without a kill";
  const std::vector<KillPoint> points = choosePoints(counts, plan, 24);

  killAtEveryPoint(
      "scancopynew", points, args, prepare,
      [&](bool finished) {
        Lines problems = backupProblems(tree.files, dst, finished);
        if (snapshotExcept(root, {"DST", "trace"}) != outside) {
          problems.push_back("the source or something outside the backup changed");
        }
        return problems;
      },
      [&] {
        const RunResult again = runBinary(rerunArgs);
        Lines problems = backupProblems(tree.files, dst, true);
        if (again.status != 0) {
          problems.push_back("the rerun ended with status " + std::to_string(again.status) + ": " +
                             (again.lines.empty() ? "" : again.lines.back()));
        }
        return problems;
      });
}

// The digests (as 64 lower-case hexadecimal digits) of every regular file below `dir` that is
// no temporary copy, computed by sha256sum.
std::set<std::string> digestsBelow(const std::string& dir) {
  std::set<std::string> out;
  const std::string command = "find '" + dir + "' -type f ! -name '.twinsel-copy-*' " +
                              "-exec sha256sum {} + 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[8192];
  while (std::fgets(line, sizeof line, pipe) != nullptr) out.insert(std::string(line, 64));
  pclose(pipe);
  return out;
}

// Problems with a state file `saved` that backs up into `dst`: every content it names must
// have a byte-identical copy below `dst`.
Lines stateProblems(const std::string& saved, const std::string& dst) {
  Lines problems;
  if (!pathExists(saved)) return {"the state file is gone"};
  const std::set<std::string> onTarget = digestsBelow(dst);
  std::istringstream in(readFile(saved));
  for (std::string line; std::getline(in, line);) {
    if (!onTarget.contains(line.substr(0, 64))) {
      problems.push_back("the state names a content that the target lacks: " + line);
    }
  }
  return problems;
}

// The backup recipe run every night: a first backup, new files, and a run that is killed
// before its save. Running the recipe again must finish: the copies that the killed run made
// are found holding the very bytes of their sources, and the final state and the target
// agree.
TEST_F(CrashTest, AKilledIncrementalBackupFinishesWhenRunAgain) {
  const std::string src = at("S"), dst = at("T"), saved = at("s.tsd");
  Tree first, later;
  for (uint32_t i = 0; i < 12; ++i) first.files["old/f" + std::to_string(i)] = noise(2'000, i);
  for (uint32_t i = 0; i < 12; ++i) {
    later.files["new/g" + std::to_string(i)] = noise(i % 3 == 0 ? 200'000 : 3'000, 100 + i);
  }
  later.files["new/same-as-old"] = first.files["old/f0"];
  Tree whole = first;
  whole.files.insert(later.files.begin(), later.files.end());
  const Lines args = {"threads", "1", "load", saved, "scancopynew", src, dst, "save", saved};
  const auto prepare = [&] {
    removeTree(src);
    removeTree(dst);
    std::filesystem::remove(saved);
    buildTree(src, first);
    const RunResult r = runBinary({"scancopynew", src, dst, "save", saved});
    EXPECT_EQ(0, r.status) << r.out;
    buildTree(src, later);
  };
  const auto problems = [&](bool finished) {
    Lines found = backupProblems(whole.files, dst, finished);
    const Lines state = stateProblems(saved, dst);
    found.insert(found.end(), state.begin(), state.end());
    return found;
  };

  const std::vector<std::pair<std::string, int>> plan = {
      {"renameat2", 4}, {"write", 2}, {"openat", 2}, {"mkdirat", 1}, {"syncfs", 1},
      {"fsync", 1},     {"rename", 1}};
  prepare();
  const std::map<std::string, long> counts = countCalls(args, plan, at("trace"));
  ASSERT_EQ(Lines{}, problems(true)) << "a run without a kill";
  const std::vector<KillPoint> points = choosePoints(counts, plan, 10);

  killAtEveryPoint("load, scancopynew and save", points, args, prepare, problems, [&] {
    const RunResult again = runBinary(args);
    Lines found = problems(true);
    if (again.status != 0) {
      found.push_back("the rerun ended with status " + std::to_string(again.status) + ": " +
                      (again.lines.empty() ? "" : again.lines.back()));
    }
    // Every content of the source is in the state the rerun saved.
    const std::set<std::string> inState = [&] {
      std::set<std::string> digests;
      std::istringstream in(readFile(saved));
      for (std::string line; std::getline(in, line);) digests.insert(line.substr(0, 64));
      return digests;
    }();
    if (inState != digestsBelow(src)) found.push_back("the state does not name every content");
    return found;
  });
}

// Enough files with long paths that the state file is written in several pieces.
Tree longPathTree() {
  Tree t;
  std::string dir;
  for (char c = 'a'; c < 'a' + 14; ++c) dir += std::string(240, c) + "/";
  for (int i = 0; i < 1'200; ++i)
    t.files[dir + "f" + std::to_string(i)] = "state " + std::to_string(i);
  return t;
}

Lines sortedLinesOf(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST_F(CrashTest, AKilledSaveLeavesTheOldOrTheNewStateFile) {
  const std::string s = at("S"), w = at("W"), saved = at("W/s.tsd");
  buildTree(s, longPathTree());
  const std::string old =
      std::string(63, '0') + "1 P /an/earlier/run\n" + std::string(63, 'a') + "b P /another one\n";
  const Lines args = {"scan", s, "save", saved};
  const auto prepare = [&] {
    removeTree(w);
    writeFile(saved, old);
    setMode(saved, 0600);
  };

  const std::vector<std::pair<std::string, int>> plan = {
      {"write", 8},     {"pwrite64", 4},  {"fchmod", 2},   {"fsync", 3},
      {"fdatasync", 2}, {"rename", 2},    {"renameat", 2}, {"renameat2", 2},
      {"linkat", 2},    {"ftruncate", 2}, {"unlink", 2},   {"unlinkat", 2}};
  prepare();
  const std::map<std::string, long> counts = countCalls(args, plan, at("trace"));
  const std::string reference = readFile(saved);
  const Lines newLines = sortedLinesOf(reference);
  ASSERT_EQ(1'200u, newLines.size());
  const std::vector<KillPoint> points = choosePoints(counts, plan, 8);

  const auto check = [&](bool finished) {
    Lines problems;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(w, ec)) {
      const std::string name = e.path().filename().string();
      if (name != "s.tsd" && !name.starts_with(".twinsel-save-")) {
        problems.push_back(name + " has appeared beside the state file");
      }
    }
    if (!pathExists(saved)) return Lines{"the state file is gone"};
    const std::string now = readFile(saved);
    const bool isNew = sortedLinesOf(now) == newLines && now.ends_with("\n");
    if (now != old && !isNew) {
      problems.push_back("the state file is neither the old nor the new state (" +
                         std::to_string(now.size()) + " bytes)");
    }
    if (finished && !isNew) problems.push_back("the state file is not the new state");
    if (modeOf(saved) != 0600)
      problems.push_back("the state file's mode is " + octal(modeOf(saved)));
    return problems;
  };
  killAtEveryPoint("save", points, args, prepare, check, [&] {
    const RunResult again = runBinary(args);
    Lines problems = check(true);
    if (again.status != 0) {
      problems.push_back("the rerun ended with status " + std::to_string(again.status) + ": " +
                         (again.lines.empty() ? "" : again.lines.back()));
    }
    return problems;
  });
}

}  // namespace
