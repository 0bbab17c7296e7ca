// The settings summary, report and quiet: the summary's counts against what the per-file
// lines and the trees show, every line of the report parsed and checked against the run's
// own lines, a killed run's report holding only whole lines, and the exact lines of quiet.

#include <sys/prctl.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

// One JSON object of a report line: texts (escapes decoded), numbers, flags and arrays of
// texts, each field kept as text. `ok` is false on anything that is not such an object.
struct Event {
  bool ok = false;
  std::map<std::string, std::string> fields;
  const std::string& operator[](const std::string& name) const {
    static const std::string none = "<missing>";
    const auto it = fields.find(name);
    return it == fields.end() ? none : it->second;
  }
};

bool parseString(const std::string& s, size_t& i, std::string& out) {
  if (i >= s.size() || s[i] != '"') return false;
  for (++i; i < s.size() && s[i] != '"'; ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20) return false;
    if (c != '\\') {
      out.push_back(s[i]);
      continue;
    }
    if (++i >= s.size()) return false;
    switch (s[i]) {
      case '"': case '\\': case '/': out.push_back(s[i]); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        if (i + 4 >= s.size()) return false;
        const unsigned long v = std::stoul(s.substr(i + 1, 4), nullptr, 16);
        if (v >= 0x80) return false;  // the program escapes control characters only
        out.push_back(static_cast<char>(v));
        i += 4;
        break;
      }
      default: return false;
    }
  }
  return i++ < s.size();
}

Event parseEvent(const std::string& line) {
  Event e;
  size_t i = 0;
  if (line.empty() || line[i++] != '{') return e;
  while (i < line.size()) {
    std::string name, value;
    if (!parseString(line, i, name) || i >= line.size() || line[i++] != ':') return e;
    if (line[i] == '"') {
      if (!parseString(line, i, value)) return e;
    } else if (line[i] == '[') {
      for (++i; i < line.size() && line[i] != ']';) {
        std::string item;
        if (!parseString(line, i, item)) return e;
        value += (value.empty() ? "" : "|") + item;
        if (line[i] == ',') ++i;
      }
      if (i++ >= line.size()) return e;
    } else {
      const size_t start = i;
      while (i < line.size() && (std::isalnum(static_cast<unsigned char>(line[i])) ||
                                 line[i] == '-' || line[i] == '.')) {
        ++i;
      }
      value = line.substr(start, i - start);
      if (value.empty()) return e;
    }
    if (!e.fields.emplace(name, value).second) return e;  // a name twice
    if (i < line.size() && line[i] == ',') {
      ++i;
      continue;
    }
    e.ok = i + 1 == line.size() && line[i] == '}';
    return e;
  }
  return e;
}

// Every line of the report at `path`, each of which must be whole and parse.
std::vector<Event> readReport(const std::string& path) {
  const std::string text = readFile(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "a cut line: " << text;
  std::vector<Event> events;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    events.push_back(parseEvent(text.substr(start, end - start)));
    EXPECT_TRUE(events.back().ok) << text.substr(start, end - start);
    start = end + 1;
  }
  return events;
}

std::vector<Event> named(const std::vector<Event>& events, const std::string& name) {
  std::vector<Event> out;
  for (const Event& e : events) {
    if (e["event"] == name) out.push_back(e);
  }
  return out;
}

int64_t count(const Lines& lines, const std::string& piece) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(piece) != std::string::npos; });
}

class Report : public EndToEnd {};

// A table of scripts with summary and report: the summary line and the end event give the
// counts that the per-file lines and the tree show, and each move, copy, counted copy and
// failure has its event.
TEST_F(Report, TotalsMatchThePerFileLinesAndTheTrees) {
  struct Case {
    const char* name;
    Lines script;  // after "threads 1 summary report R"; "@" is the test's folder
    const char* summary;
    int64_t moved, copied, counted, failures;
  };
  const std::vector<Case> cases = {
      {"scan", {"scan", "@/A"}, "Summary: 4 files considered, {read} read to decide, 0 failures.",
       0, 0, 0, 0},
      {"cleanup",
       {"scan", "@/A", "cleanup", "@/B"},
       "Summary: 3 files considered, {read} read to decide, 2 duplicates moved (8 B), 0 files "
       "left because they changed, 0 failures.",
       2, 0, 0, 0},
      {"copy",
       {"nonstop", "scan", "@/A", "copynew", "@/B", "@/T"},
       "Summary: 3 files considered, {read} read to decide, 1 copy made (5 B), 2 files "
       "already backed up, 0 targets counted as copied, 0 files left because they changed, "
       "0 failures.",
       0, 1, 0, 0},
      {"copy with a counted target and a failure",
       {"nonstop", "copynew", "@/C", "@/T"},
       "Summary: 3 files considered, {read} read to decide, 1 copy made (4 B), 0 files already "
       "backed up, 1 target counted as copied, 0 files left because they changed, 1 failure.",
       0, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root);
    makeDirs(root);
    writeFile(at("A/a1"), "aaaa");
    writeFile(at("A/a2"), "bbbb");
    writeFile(at("A/sub/a3"), "cccc");
    writeFile(at("A/sub/a4"), "cccc");
    writeFile(at("B/b1"), "aaaa");
    writeFile(at("B/d/b2"), "bbbb");
    writeFile(at("B/new"), "fresh");
    writeFile(at("C/same"), "held");
    writeFile(at("C/other"), "mine");
    writeFile(at("C/copied"), "gone");
    writeFile(at("T/same"), "held");   // holds the very bytes: counted as copied
    writeFile(at("T/other"), "NOT!");  // other bytes: never replaced, a failure
    Lines args = {"threads", "1", "summary", "report", at("R")};
    for (std::string w : c.script) args.push_back(w == "@/A" || w.starts_with("@/")
                                                      ? root + w.substr(1)
                                                      : w);
    const RunResult r = runBinary(args);
    ASSERT_EQ(0, r.status) << r.out;
    ASSERT_GE(r.lines.size(), 3u);
    EXPECT_EQ("No more commands to execute.", r.lines.back());
    EXPECT_EQ(c.moved, count(r.lines, ". Moving it to "));
    EXPECT_EQ(c.copied, count(r.lines, "Copying never seen before file ") - c.counted - c.failures);
    EXPECT_EQ(c.counted, count(r.lines, ": counted as copied."));
    EXPECT_EQ(c.failures, count(r.lines, "Failed to copy ") + count(r.lines, "Failed to move "));
    EXPECT_EQ(c.moved, static_cast<int64_t>(pathExists(at("B-Twinsel-duplicates"))
                                                ? listTree(at("B-Twinsel-duplicates")).size() - 1
                                                : 0));
    const std::vector<Event> events = readReport(at("R"));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ("run_start", events.front()["event"]);
    EXPECT_EQ("run_end", events.back()["event"]);
    EXPECT_EQ("0", events.back()["status"]);
    const std::vector<Event> ends = named(events, "end");
    ASSERT_FALSE(ends.empty());
    const Event& end = ends.back();
    // The bytes read depend on how the files were compared; the summary says what the
    // report counted (all below 1000 bytes here).
    std::string summary = c.summary;
    summary.replace(summary.find("{read}"), 6, end["bytes_read"] + " B");
    EXPECT_EQ(1, count(r.lines, summary)) << r.out;
    EXPECT_EQ(std::to_string(c.moved), end["moved"]);
    EXPECT_EQ(std::to_string(c.copied), end["copied"]);
    EXPECT_EQ(std::to_string(c.counted), end["counted_copies"]);
    EXPECT_EQ(std::to_string(c.failures), end["failures"]);
    for (const Event& move : named(events, "move")) {
      EXPECT_EQ(1, count(r.lines, move["path"] + " is the same as " + move["kept"] +
                                      ". Moving it to " + move["target"] + "."));
      EXPECT_EQ("4", move["size"]);
      EXPECT_TRUE(pathExists(move["target"]));
      EXPECT_FALSE(pathExists(move["path"]));
      EXPECT_EQ(64u, move["digest"].size());
    }
    for (const Event& copy : named(events, "copy")) {
      EXPECT_EQ(1, count(r.lines, "Copying never seen before file " + copy["path"] + " to " +
                                      copy["target"] + "."));
      EXPECT_EQ(readFile(copy["path"]), readFile(copy["target"]));
    }
    for (const Event& counted : named(events, "counted_copy")) {
      EXPECT_EQ(at("T/same"), counted["target"]);
    }
    for (const Event& failure : named(events, "failure")) {
      EXPECT_EQ(1, count(r.lines, failure["message"]));
      EXPECT_EQ("NOT!", readFile(at("T/other")));
    }
  }
}

// A file that changes between its reading and its move is left, counted and reported as
// such, with the line printed.
TEST_F(Report, AFileLeftBecauseItChangedIsCountedAndReported) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  writeFile(at("A/x"), "same");
  writeFile(at("B/x"), "same");
  makeDirs(at("scratch"));
  Lines lines;
  const int status = runStoppedAt(
      {"threads", "1", "summary", "report", at("R"), "scan", at("A"), "cleanup", at("B")}, root,
      "B-Twinsel-duplicates", "mkdir,mkdirat", 1, at("scratch"),
      [&] { writeFile(at("B/x"), "changed"); }, lines);
  ASSERT_EQ(0, status);
  const std::string left = at("B/x") + " changed after its contents were read, so it was not moved.";
  EXPECT_EQ(1, count(lines, left));
  EXPECT_EQ(1, count(lines, "Summary: 1 file considered, 4 B read to decide, 0 duplicates moved "
                            "(0 B), 1 file left because it changed, 0 failures."));
  const std::vector<Event> changed = named(readReport(at("R")), "left_changed");
  ASSERT_EQ(1u, changed.size());
  EXPECT_EQ(at("B/x"), changed[0]["path"]);
  EXPECT_EQ(left, changed[0]["message"]);
}

// A run killed half way through its moves leaves a report of whole lines, each one parsed.
TEST_F(Report, AKilledRunLeavesOnlyWholeLines) {
  if (!straceWorks()) GTEST_SKIP() << "strace cannot trace here";
  for (int i = 0; i < 40; ++i) {
    writeFile(at("A/f" + std::to_string(i)), "content " + std::to_string(i));
    writeFile(at("B/d" + std::to_string(i % 4) + "/f" + std::to_string(i)),
              "content " + std::to_string(i));
  }
  RunOptions killed;
  killed.prefix = {"strace", "-f", "-qq", "-o", "/dev/null", "-e",
                   "inject=renameat2,renameat,rename:signal=SIGKILL:when=20"};
  const RunResult r =
      runBinary({"summary", "report", at("R"), "scan", at("A"), "cleanup", at("B")}, killed);
  EXPECT_NE(0, r.status);
  const std::vector<Event> events = readReport(at("R"));
  const std::vector<Event> moves = named(events, "move");
  EXPECT_EQ(19u, moves.size());
  EXPECT_TRUE(named(events, "run_end").empty());
  for (const Event& m : moves) EXPECT_TRUE(pathExists(m["target"])) << m["target"];
}

// quiet prints no line per file: the settings' lines, the start and finishing lines, the
// summaries, errors and notices only. Without summary and quiet nothing changes.
TEST_F(Report, QuietPrintsExactlyWhatItPromises) {
  writeFile(at("A/a"), "same");
  writeFile(at("B/sub/b"), "same");
  writeFile(at("B/n"), "new");
  writeFile(at("T/n"), "other");
  const RunResult r = runBinary({"quiet", "summary", "nonstop", "threads", "1", "scan", at("A"),
                                 "cleanup", at("B"), "reset", "copynew", at("B"), at("T")});
  ASSERT_EQ(0, r.status) << r.out;
  const Lines want = {
      "Will print no line per file from now on, only errors, notices, start and finishing "
      "lines and summaries.",
      "Will print a summary after each command from now on.",
      "Enabling nonstop mode for the commands that follow. Errors while moving or copying "
      "files will not halt the process.",
      "Will be using 1 hashing thread from now on.",
      "Starting the scanning of " + at("A") + "...",
      "Finished the scanning of " + at("A") + ".",
      "Summary: 1 file considered, 4 B read to decide, 0 failures.",
      "Starting the cleanup of " + at("B") + "...",
      "Finished the cleanup of " + at("B") + ".",
      "Summary: 2 files considered, 7 B read to decide, 1 duplicate moved (4 B), 0 files left "
      "because they changed, 0 failures.",
      "State reset.",
      "Starting the copying of new files from " + at("B") + " to " + at("T") + "...",
      "Target file " + at("T/n") + " exists but nonstop processing is enabled so I'll keep going.",
      "Failed to copy " + at("B/n") + " but nonstop processing is enabled so I'll keep going: "
      "open " + at("T/n") + ": file exists",
      "Finished the copying of new files from " + at("B") + ".",
      "Summary: 1 file considered, 3 B read to decide, 0 copies made (0 B), 0 files already "
      "backed up, 0 targets counted as copied, 0 files left because they changed, 1 failure.",
  };
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(want, Lines(r.lines.begin(), r.lines.end() - 2));
  EXPECT_TRUE(r.lines[r.lines.size() - 2].starts_with(
      "Run summary: 3 commands, 4 files considered, 14 B read to decide, 1 duplicate moved (4 B), "
      "0 copies made (0 B), 0 files already backed up, 0 targets counted as copied, 0 files left "
      "because they changed, 1 failure, in "))
      << r.lines[r.lines.size() - 2];
  EXPECT_EQ("No more commands to execute.", r.lines.back());
  EXPECT_TRUE(pathExists(at("B-Twinsel-duplicates/sub/b")));
}

// A report that cannot be created, or a file that is not a report, is refused before
// anything runs; an existing report is appended to, and a new one has mode 0600.
TEST_F(Report, IsRefusedInTheValidationPassOrAppendedTo) {
  writeFile(at("A/a"), "a");
  writeFile(at("state.tsd"), "not a report\n");
  std::filesystem::create_symlink(at("R"), at("link"));
  struct Case {
    std::string file, line;
  };
  const Case refused[] = {
      {at("state.tsd"), "Cannot use the report file " + at("state.tsd") +
                            ": it exists and is not a report"},
      {at("link"), "Cannot use the report file " + at("link") + ": open " + at("link") +
                       ": too many levels of symbolic links"},
      {at("none/R"), "Cannot use the report file " + at("none/R") + ": stat " + at("none") +
                         ": no such file or directory"},
  };
  for (const Case& c : refused) {
    const RunResult r = runBinary({"scancleanup", at("A"), "report", c.file});
    EXPECT_EQ(4, r.status);
    EXPECT_EQ(Lines{c.line}, r.lines);
    EXPECT_FALSE(pathExists(at("A-Twinsel-duplicates")));
  }
  EXPECT_EQ("not a report\n", readFile(at("state.tsd")));
  EXPECT_FALSE(pathExists(at("R")));
  // A script found wrong after the word creates no report: nothing runs.
  const RunResult wrong = runBinary({"report", at("R"), "scan", at("A"), "bogus"});
  EXPECT_EQ(1, wrong.status);
  EXPECT_FALSE(pathExists(at("R")));
  for (int run = 1; run <= 2; ++run) {
    const RunResult r = runBinary({"report", at("R"), "scan", at("A")});
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("Will be writing a report of the work to " + at("R") + " from now on.", r.lines[0]);
    EXPECT_EQ(static_cast<size_t>(run), named(readReport(at("R")), "run_end").size());
  }
  EXPECT_EQ(0600u, modeOf(at("R")));
}

}  // namespace
