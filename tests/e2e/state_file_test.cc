// save, load and the compare commands on real files: round trips of awkward paths, the
// loading errors, the merge rule, failed saves that keep the old file, and when these
// commands run beside others.

#include <sys/stat.h>
#include <unistd.h>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

// SHA-256 of "" and of "abc".
const std::string emptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string abcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The fixture adds only sortedFileLines; every other helper the tests call comes from EndToEnd.
class StateFiles : public EndToEnd {
 protected:
  // The lines of a state file, sorted (their order is not promised).
  Lines sortedFileLines(const std::string& path) {
    const std::string text = readFile(path);
    Lines lines;
    size_t start = 0;
    // The loop stops at the last line feed, so text after it is never returned: for "a\nb" it
    // yields {"a"} and leaves start at 2, not 3, which the expectation below reports.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    EXPECT_EQ(start, text.size()) << "the last line ends in a line feed";
    // Sorting lets two saves be compared whatever order each one wrote its lines in.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
};

TEST_F(StateFiles, AwkwardPathsSurviveASaveAndALaterRun) {
  const std::string d = at("D");
  // The names hold doubled and trailing spaces, an embedded line feed, a trailing carriage return
  // and bytes that are not valid UTF-8.
  const Lines names = {"with  spaces ", "line\nfeed", "ends in cr\r", "\xff\xfe latin \xe9"};
  // Each file's contents include its own name, so no two files are duplicates.
  for (size_t i = 0; i < names.size(); ++i) writeFile(d + "/" + names[i], "content " + names[i]);
  const RunResult saved = runBinary({"scan", d, "save", at("s.tsd")});
  ASSERT_EQ(0, saved.status) << saved.out;
  const std::string text = readFile(at("s.tsd"));
  // Four files give exactly four line feeds, so the name holding a line feed cannot be stored raw.
  EXPECT_EQ(4, std::count(text.begin(), text.end(), '\n'));
  // Plain names are stored verbatim after " P ", including a trailing space and non-UTF-8 bytes.
  EXPECT_NE(std::string::npos, text.find(" P " + d + "/with  spaces \n"));
  EXPECT_NE(std::string::npos, text.find(" P " + d + "/\xff\xfe latin \xe9\n"));

  // Seen paths come from a new scan, file paths from the file: every line pairs a path
  // with itself.
  const RunResult compared = runBinary({"scan", d, "compare", at("s.tsd")});
  EXPECT_EQ(0, compared.status);
  for (const std::string& name : names) {
    const std::string path = d + "/" + name;
    // The leading and trailing line feeds make a match cover a whole output line, not part of a
    // longer one.
    const std::string line =
        "\nFile " + path + " mentioned in " + at("s.tsd") + " was seen as " + path + ".\n";
    EXPECT_NE(std::string::npos, compared.out.find(line)) << testing::PrintToString(line);
  }
  // No file may fall into the seen-only or file-only groups.
  EXPECT_EQ(std::string::npos, compared.out.find("was seen but")) << compared.out;
  EXPECT_EQ(std::string::npos, compared.out.find("was not seen")) << compared.out;

  // Loading and saving again writes the same lines.
  const RunResult again = runBinary({"load", at("s.tsd"), "save", at("again.tsd")});
  EXPECT_EQ(0, again.status) << again.out;
  // Reloading and resaving must reproduce every line, whether its path was written plainly or
  // encoded.
  EXPECT_EQ(sortedFileLines(at("s.tsd")), sortedFileLines(at("again.tsd")));
}

TEST_F(StateFiles, AnEmptyStateSavesAnEmptyFileWithTheUsualMode) {
  // The first save runs before any scan or load, so the state it writes is empty.
  const RunResult r = runBinary({"save", at("e.tsd"), "load", at("e.tsd"), "save", at("f.tsd")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_EQ(
      (Lines{"Saving state to file " + at("e.tsd") + "...",
             "Finishing saving state to " + at("e.tsd") + ".",
             "Loading state from file " + at("e.tsd") + "...",
             "Finished loading state from " + at("e.tsd") + ".",
             "Saving state to file " + at("f.tsd") + "...",
             "Finishing saving state to " + at("f.tsd") + ".", "No more commands to execute."}),
      r.lines);
  EXPECT_EQ("", readFile(at("e.tsd")));
  EXPECT_EQ("", readFile(at("f.tsd")));
  // readFile alone cannot tell an empty file from a missing one, so the file's existence is
  // checked as well.
  EXPECT_TRUE(pathExists(at("f.tsd")));
  EXPECT_EQ(0644u, modeOf(at("e.tsd")));  // the harness runs us with the usual mask 022
}

TEST_F(StateFiles, LoadingAMalformedFileEndsTheProgramBeforeAnyMerge) {
  struct Case {
    std::string contents;
    std::string message;  // after the file name
  };
  // Each case starts with a valid line, so the error is found in the second line, after a good
  // one.
  const std::string good = abcHash + " P /good\n";
  // In order: no separator, an empty line, a hash two characters short, one two characters long, a
  // non-hex first character, an empty P path, bad base64 in an E entry, and a line over the limit.
  const Case cases[] = {
      {good + "no-space-here\n", " contains a malformed line."},
      {good + "\n", " contains a malformed line."},
      {good + abcHash.substr(2) + " P /x\n", " contains a malformed hash."},
      {good + abcHash + "00 P /x\n", " contains a malformed hash."},
      {good + "z" + abcHash.substr(1) + " P /x\n", " contains a malformed hash."},
      {good + emptyHash + " P \n", " contains a malformed filename. malformed dynBase64 string"},
      {good + emptyHash + " E YWJj!A==\n",
       " contains a malformed filename. illegal base64 data at input byte 4"},
      {good + std::string(70000, 'x') + "\n", " contains a line longer than 65535 bytes."},
  };
  for (const Case& c : cases) {
    writeFile(at("bad.tsd"), c.contents);
    // The save comes after the load, so exit status 100 together with the missing out.tsd shows
    // that the failed load ends the run before the save.
    const RunResult r = runBinary({"load", at("bad.tsd"), "wait", "save", at("out.tsd")});
    EXPECT_EQ(100, r.status) << c.message;
    EXPECT_NE(r.lines.end(), std::find(r.lines.begin(), r.lines.end(), at("bad.tsd") + c.message))
        << r.out;
    EXPECT_FALSE(pathExists(at("out.tsd")));
  }
  // A missing file is reported by the stat that runs before any read.
  const RunResult missing = runBinary({"load", at("missing.tsd")});
  EXPECT_EQ(100, missing.status);
  EXPECT_EQ("Cannot stat " + at("missing.tsd") + ": stat " + at("missing.tsd") +
                ": no such file or directory",
            missing.lines.back());
  // root is the test's own directory, so compare meets a directory where it needs a file.
  const RunResult directory = runBinary({"compare", root});
  EXPECT_EQ(100, directory.status);
  EXPECT_EQ(root + " is a directory when it should be a file.", directory.lines.back());
}

TEST_F(StateFiles, LoadKeepsTheLaterLineAndNeverReplacesAnEntry) {
  std::string upper = emptyHash;
  // The empty-string hash in upper case must be read as the same hash and saved in lower case.
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // CRLF line ends, upper-case hex, a hash listed twice and no final line feed.
  writeFile(at("in.tsd"),
            abcHash + " P /early\r\n" + abcHash + " P /late\r\n" + upper + " E L2VtcHR5CmZpbGU=");
  writeFile(at("D/abc"), "abc");
  // The scan runs first, so its entry for abcHash, with path D/abc, is kept and both file lines
  // for that hash are dropped.
  const RunResult r =
      runBinary({"scan", at("D"), "wait", "load", at("in.tsd"), "save", at("out.tsd")});
  EXPECT_EQ(0, r.status) << r.out;
  // The saved lines also show that the carriage returns were stripped from the CRLF line ends.
  EXPECT_EQ((Lines{abcHash + " P " + at("D/abc"), emptyHash + " E L2VtcHR5CmZpbGU="}),
            sortedFileLines(at("out.tsd")));

  // Without a scan, /late, the later of the two lines for one hash, is the one kept.
  const RunResult alone = runBinary({"load", at("in.tsd"), "save", at("alone.tsd")});
  EXPECT_EQ(0, alone.status) << alone.out;
  EXPECT_EQ((Lines{abcHash + " P /late", emptyHash + " E L2VtcHR5CmZpbGU="}),
            sortedFileLines(at("alone.tsd")));
}

TEST_F(StateFiles, LoadedEntriesAreMarkedInALaterCleanup) {
  writeFile(at("in.tsd"), abcHash + " P /elsewhere/abc\n");
  writeFile(at("D/x"), "abc");
  // Only the loaded entry has this content's hash before the cleanup, so D/x is judged against it.
  const RunResult r = runBinary({"load", at("in.tsd"), "cleanup", at("D")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_NE(r.lines.end(),
            std::find(r.lines.begin(), r.lines.end(),
                      at("D/x") + " is the same as [?]/elsewhere/abc. Moving it to " +
                          at("D-Twinsel-duplicates/x") + "."))
      << r.out;
}

TEST_F(StateFiles, TheFiveComparisonsPrintTheirGroupsInOrder) {
  writeFile(at("D/empty"), "");
  writeFile(at("D/other"), "other");
  // /file/empty matches D/empty, /file/abc has no seen file, and D/other appears only in the scan.
  writeFile(at("s.tsd"), emptyHash + " P /file/empty\n" + abcHash + " P /file/abc\n");
  const std::string name = at("s.tsd");
  const std::string seenOnly =
      "File " + at("D/other") + " was seen but was not mentioned in " + name + ".";
  const std::string fileOnly = "File /file/abc was not seen but was mentioned in " + name + ".";
  const std::string both =
      "File /file/empty mentioned in " + name + " was seen as " + at("D/empty") + ".";
  struct Case {
    std::string command;
    Lines groups;
  };
  // compare prints all three groups in the order seen-only, file-only, both; each other command
  // prints only its own groups, in that same order.
  const Case cases[] = {{"compare", {seenOnly, fileOnly, both}},
                        {"comparediff", {seenOnly, fileOnly}},
                        {"compareboth", {both}},
                        {"comparefileonly", {fileOnly}},
                        {"compareseenonly", {seenOnly}}};
  for (const Case& c : cases) {
    const RunResult r = runBinary({"scan", at("D"), c.command, name});
    EXPECT_EQ(0, r.status) << r.out;
    Lines want = {"Starting the scanning of " + at("D") + "...",
                  "Finished the scanning of " + at("D") + ".",
                  "Comparing to state in file " + name + "..."};
    want.insert(want.end(), c.groups.begin(), c.groups.end());
    want.push_back("Finished comparing to state in file " + name + ".");
    want.push_back("No more commands to execute.");
    EXPECT_EQ(want, r.lines) << c.command;
  }
}

TEST_F(StateFiles, SaveInDryRunTouchesNothing) {
  writeFile(at("s.tsd"), "old contents");
  writeFile(at("D/x"), "x");
  // Dry mode comes before both saves: one would overwrite an existing file, the other would create
  // a new one.
  const RunResult r = runBinary({"scan", at("D"), "dry", "save", at("s.tsd"), "save", at("n.tsd")});
  EXPECT_EQ(0, r.status) << r.out;
  // Each of the two saves prints the notice once.
  EXPECT_EQ(2, std::count(r.lines.begin(), r.lines.end(),
                          "Will not really save a file because dry-run is enabled."));
  EXPECT_EQ("old contents", readFile(at("s.tsd")));
  EXPECT_FALSE(pathExists(at("n.tsd")));
}

TEST_F(StateFiles, AFailedSaveKeepsTheOldFile) {
  writeFile(at("D/x"), "x");
  writeFile(at("W/s.tsd"), "old contents");

  // A write failure part way (the file-size limit is below the new file's size).
  RunOptions limited;
  // A state line is 64 hex characters plus " P " plus a path, so even one entry exceeds the
  // 50-byte limit.
  limited.prefix = {"prlimit", "--fsize=50"};
  const RunResult tooBig = runBinary({"scan", at("D"), "save", at("W/s.tsd")}, limited);
  EXPECT_EQ(100, tooBig.status);
  EXPECT_EQ("Failed to save known files. write " + at("W/s.tsd") + ": file too large",
            tooBig.lines.back());
  // The listing shows the old file unchanged and no temporary file left beside it.
  EXPECT_EQ((Lines{"f s.tsd old contents"}), listTree(at("W")));

  // A directory that a non-root user cannot write to, even though the file would allow it.
  ASSERT_EQ(0, chown(at("W/s.tsd").c_str(), 65534, 65534));
  setMode(at("W"), 0755);
  RunOptions nobody;
  nobody.asNobody = true;
  const RunResult denied = runBinary({"scan", at("D"), "save", at("W/s.tsd")}, nobody);
  EXPECT_EQ(100, denied.status);
  EXPECT_EQ("open " + at("W/s.tsd") + ": permission denied", denied.lines.back());
  EXPECT_EQ((Lines{"f s.tsd old contents"}), listTree(at("W")));

  // A read-only file is not replaced either.
  setMode(at("W"), 0777);
  // The directory is now writable by everyone, yet the save is still refused because the old file
  // is read-only.
  setMode(at("W/s.tsd"), 0444);
  const RunResult readOnly = runBinary({"scan", at("D"), "save", at("W/s.tsd")}, nobody);
  EXPECT_EQ(100, readOnly.status);
  EXPECT_EQ("open " + at("W/s.tsd") + ": permission denied", readOnly.lines.back());
  EXPECT_EQ((Lines{"f s.tsd old contents"}), listTree(at("W")));
}

TEST_F(StateFiles, AScanAfterASaveWaitsForIt) {
  writeFile(at("B/x"), "x");
  // The save of an empty state comes first, so the file stays empty even though the scan follows
  // in the same run.
  const RunResult r = runBinary({"save", at("s.tsd"), "scan", at("B")});
  EXPECT_EQ(0, r.status) << r.out;
  EXPECT_TRUE(pathExists(at("s.tsd")));
  EXPECT_EQ("", readFile(at("s.tsd")));
}

// A load from a pipe cannot finish until someone writes to the pipe; here that happens only
// once the scan after it has finished, which it can only do if it runs beside the load.
TEST_F(StateFiles, LoadRunsBesideAScan) {
  writeFile(at("B/x"), "x");
  ASSERT_EQ(0, mkfifo(at("pipe").c_str(), 0600));
  RunOptions feeder;
  // The shell runs the binary in the background with its output going to OUT, and polls up to 1000
  // times, 10 ms apart, for the scan's last line. It then writes LINE into the pipe, waits, prints
  // OUT and exits with the binary's status.
  feeder.prefix = {"sh", "-c",
                   "\"$@\" > \"$OUT\" & i=0; "
                   "while ! grep -q '^Finished the scanning' \"$OUT\" && [ $i -lt 1000 ]; do "
                   "sleep 0.01; i=$((i+1)); done; "
                   "echo \"$LINE\" > \"$PIPE\"; wait $!; status=$?; cat \"$OUT\"; exit $status",
                   "sh"};
  feeder.env = {{"OUT", at("out")}, {"PIPE", at("pipe")}, {"LINE", abcHash + " P /loaded"}};
  const RunResult r = runBinary({"load", at("pipe"), "scan", at("B"), "save", at("s.tsd")}, feeder);
  EXPECT_EQ(0, r.status) << r.out;
  // "Finished the scanning" comes before "Finished loading", so the scan completed while the load
  // was still waiting on the pipe.
  EXPECT_EQ(
      (Lines{"Loading state from file " + at("pipe") + "...",
             "Starting the scanning of " + at("B") + "...",
             "Finished the scanning of " + at("B") + ".",
             "Finished loading state from " + at("pipe") + ".",
             "Saving state to file " + at("s.tsd") + "...",
             "Finishing saving state to " + at("s.tsd") + ".", "No more commands to execute."}),
      r.lines);
  // Two lines: the entry read from the pipe and the one for B/x.
  EXPECT_EQ(2u, sortedFileLines(at("s.tsd")).size());
}

// Reading /proc/self/mem from its start fails with an input/output error after a good open:
// the file is refused whole instead of being taken for an empty one.
TEST_F(StateFiles, AReadErrorEndsTheProgram) {
  const std::string mem = "/proc/self/mem";
  for (const std::string command : {"load", "compare"}) {
    const RunResult r = runBinary({command, mem});
    EXPECT_EQ(100, r.status) << r.out;
    // Two lines: the starting message of the command and the read error.
    ASSERT_EQ(2u, r.lines.size()) << r.out;
    EXPECT_EQ("Cannot read file " + mem + ": read " + mem + ": input/output error", r.lines[1]);
  }
}

}  // namespace
