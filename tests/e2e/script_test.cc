// The command script end to end: help, script errors with their statuses, settings
// messages, path cleaning and the last line.

#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

// Help is printed only when the script is empty or is exactly one of the two help words. In any
// other position, doubled or with a different case, such a word is read as an unknown command with
// status 1, as the cases below check.
TEST_F(EndToEnd, HelpOnlyForNoWordsOrTheSingleWordDashHOrDashDashHelp) {
  const RunResult none = runBinary({});
  EXPECT_EQ(0, none.status);
  ASSERT_FALSE(none.lines.empty());
  EXPECT_EQ("Twinsel - Duplicate file management - v1.6.0", none.lines[0]);
  // More than a hundred lines shows that the full help text came out, not just the banner line.
  EXPECT_GT(none.lines.size(), 100u);
  // The raw output ends with a newline, so the last line of the help is complete.
  EXPECT_EQ('\n', none.out.back());

  for (const char* word : {"-h", "--help"}) {
    const RunResult help = runBinary({word});
    EXPECT_EQ(0, help.status) << word;
    // The raw outputs are compared, so both help words must print byte for byte the same text as
    // an empty script.
    EXPECT_EQ(none.out, help.out) << word;
  }

  // The version alone, as one line, and the same as the banner's.
  const RunResult version = runBinary({"--version"});
  EXPECT_EQ(0, version.status);
  // Only the version line, with no banner and no help text.
  EXPECT_EQ("twinsel 1.6.0\n", version.out);
  // substr(8, 5) takes the five characters after "twinsel ", here "1.6.0". This ties the banner to
  // the --version output, so the two cannot differ.
  EXPECT_EQ("Twinsel - Duplicate file management - v" + version.out.substr(8, 5), none.lines[0]);

  struct Case {
    Lines words;
    std::string want;
  };
  // Each of these puts a help or version word next to another word or spells one slightly
  // differently. None of them may print help.
  const Case cases[] = {
      {{"-h", "wait"}, "Unknown command: -h"},
      {{"wait", "-h"}, "Unknown command: -h"},
      {{"-h", "-h"}, "Unknown command: -h"},
      {{"-H"}, "Unknown command: -H"},
      {{"--help", "wait"}, "Unknown command: --help"},
      {{"wait", "--version"}, "Unknown command: --version"},
      {{"--version", "--help"}, "Unknown command: --version"},
      {{"--Help"}, "Unknown command: --Help"},
      {{"--help="}, "Unknown command: --help="},
      {{"-help"}, "Unknown command: -help"},
      {{"--versions"}, "Unknown command: --versions"},
      {{"-v"}, "Unknown command: -v"},
      {{"-V"}, "Unknown command: -V"},
      {{"--"}, "Unknown command: --"},
  };
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.words);
    // An unknown word gives status 1, and its message is the only line printed.
    EXPECT_EQ(1, r.status) << c.want;
    EXPECT_EQ(Lines{c.want}, r.lines) << c.want;
  }
}

// Every script error is found before anything runs: its message is the only output, and
// nothing is created, moved or saved, even by the work commands before the error.
TEST_F(EndToEnd, ScriptErrorsPrintOneLineAndTheirStatus) {
  // Two identical files, so that a work command that wrongly ran before the error would move one
  // of them.
  writeFile(at("A/x"), "same");
  writeFile(at("A/y"), "same");
  const Lines before = listTree(root);
  struct Case {
    Lines words;
    std::string want;
    int status;
  };
  // Both parse failures of threads share this prefix. A value that parses but is below 1 gets its
  // own message instead.
  const std::string notInt = "Error parsing argument for 'threads': ";
  // Status 1 is for unknown words and a misplaced "and", 3 for a missing argument, and 4 for an
  // argument that is present but invalid. copynew, copyallnew and scancopyallnew all name
  // 'scancopynew' in their message.
  const Case cases[] = {
      {{"bogus"}, "Unknown command: bogus", 1},
      {{"scancleanup", "A", "bogus"}, "Unknown command: bogus", 1},
      {{""}, "Unknown command: ", 1},
      {{"scan", "A", "AND", "B"}, "Unknown command: AND", 1},
      {{"Scan", "A"}, "Unknown command: Scan", 1},
      {{"scans", "A"}, "Unknown command: scans", 1},
      {{"and"},
       "You can only use \"and\" after the directories of scan, cleanup or scancleanup.",
       1},
      {{"save", "s.tsd", "scancleanup", "A", "and"},
       "You can only use \"and\" after the directories of scan, cleanup or scancleanup.",
       1},
      {{"save"}, "Not enough arguments for 'save'.", 3},
      {{"load"}, "Not enough arguments for 'load'.", 3},
      {{"scan"}, "Not enough arguments for 'scan'.", 3},
      {{"cleanup"}, "Not enough arguments for 'cleanup'.", 3},
      {{"scancleanup", "A", "scancleanup"}, "Not enough arguments for 'scancleanup'.", 3},
      {{"copynew", "A"}, "Not enough arguments for 'scancopynew'.", 3},
      {{"copyallnew"}, "Not enough arguments for 'scancopynew'.", 3},
      {{"scancopynew", "A", "and", "B"}, "Not enough arguments for 'scancopynew'.", 3},
      {{"scancopyallnew", "A"}, "Not enough arguments for 'scancopynew'.", 3},
      {{"keep"}, "Not enough arguments for 'keep'.", 3},
      {{"threads"}, "Not enough arguments for 'threads'.", 3},
      {{"include"}, "Not enough arguments for 'include'.", 3},
      {{"exclude"}, "Not enough arguments for 'exclude'.", 3},
      {{"onlybefore"}, "Not enough arguments for 'onlybefore'.", 3},
      {{"onlyafter"}, "Not enough arguments for 'onlyafter'.", 3},
      {{"compare"}, "Not enough arguments for 'compare'.", 3},
      {{"comparediff"}, "Not enough arguments for 'comparediff'.", 3},
      {{"compareboth"}, "Not enough arguments for 'compareboth'.", 3},
      {{"comparefileonly"}, "Not enough arguments for 'comparefileonly'.", 3},
      {{"compareseenonly"}, "Not enough arguments for 'compareseenonly'.", 3},
      {{"scancleanup", "A", "keep", "Deep"}, "Can keep either \"deep\" or \"shallow\".", 4},
      {{"threads", "abc"}, notInt + "\"abc\" is not a decimal integer", 4},
      {{"threads", "99999999999"},
       notInt + "\"99999999999\" is out of the range of a 32-bit integer",
       4},
      {{"dry", "threads", "0"}, "Threads must be 1 or more.", 4},
      {{"threads", "-2"}, "Threads must be 1 or more.", 4},
      {{"include", "a(b"}, "Error compiling regular expression for 'include': missing ): a(b", 4},
      {{"exclude", "[z"}, "Error compiling regular expression for 'exclude': missing ]: [z", 4},
      {{"onlybefore", ""}, "Cannot parse unix timestamp given for onlybefore: ", 4},
      {{"onlyafter", "7D"}, "Cannot parse unix timestamp given for onlyafter: 7D", 4},
      {{"onlybefore", "9223372036854775808"},
       "Cannot parse unix timestamp given for onlybefore: 9223372036854775808",
       4},
      {{"onlyafter", "d"}, "Cannot parse number of days given for onlyafter: d", 4},
      {{"onlybefore", "0x1h"}, "Cannot parse number of hours given for onlybefore: 0x1h", 4},
      {{"onlyafter", "1e300m"}, "Cannot parse number of minutes given for onlyafter: 1e300m", 4},
  };
  // Running in the test root makes relative names such as "A" and "s.tsd" land inside it, so a
  // save that did run would show up in listTree.
  RunOptions inRoot;
  inRoot.cwd = root;
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.words, inRoot);
    EXPECT_EQ(c.status, r.status) << c.want;
    EXPECT_EQ(Lines{c.want}, r.lines) << c.want;
  }
  // The tree must match the snapshot exactly, so not even the save placed before a failing word
  // has written its file.
  EXPECT_EQ(before, listTree(root));
}

TEST_F(EndToEnd, SettingsConfirmThemselvesInScriptOrder) {
  // Each setting echoes its argument as typed: "01" and "+3" are not normalized. "01" still reads
  // as one, so it gets the singular "thread".
  const RunResult r =
      runBinary({"threads",   "01",      "threads",   "+3",        "include",    "a|b",
                 "exclude",   "\\.tmp$", "noinclude", "noexclude", "onlybefore", "1700000000",
                 "onlyafter", "-60",     "keep",      "deep",      "keep",       "shallow",
                 "ask",       "dry",     "nonstop",   "dostop",    "wait",       "reset"});
  // Settings alone, with no work command, still end with status 0.
  EXPECT_EQ(0, r.status);
  const Lines want = {
      "Will be using 01 hashing thread from now on.",
      "Will be using +3 hashing threads from now on.",
      "Will be including only files matching a|b from now on.",
      "Will be excluding files matching \\.tmp$ from now on.",
      "Will not be specifically including any files from now on.",
      "Will not be excluding any files from now on.",
      "Will be including only files modified strictly before Tue, 14 Nov 2023 22:13:20 +0000.",
      "Will be including only files modified after or at Wed, 31 Dec 1969 23:59:00 +0000.",
      "Scancleanup will be keeping the deepest files from now on.",
      "Scancleanup will be keeping the shallowest files from now on.",
      "Scancleanup will be asking you which files to keep from now on.",
      "Enabling dry-run mode for the commands that follow.",
      "Enabling nonstop mode for the commands that follow. Errors while moving or copying "
      "files will not halt the process.",
      "Disabling nonstop mode for the commands that follow.",
      "Waiting for all commands to finish before continuing...",
      "State reset.",
      "No more commands to execute.",
  };
  // One confirmation per setting, in script order, then the closing line. For onlyafter, -60 is
  // taken as Unix seconds, 60 before the epoch, so it shows as 23:59:00 on 31 Dec 1969 in UTC.
  EXPECT_EQ(want, r.lines);
}

TEST_F(EndToEnd, TimesShowInTheLocalZone) {
  RunOptions east;
  // A POSIX TZ rule whose negative offset means five and a half hours east of UTC, printed as
  // +0530.
  east.env["TZ"] = "XST-5:30";
  const RunResult r = runBinary({"onlyafter", "1700000000", "onlybefore", "7d"}, east);
  EXPECT_EQ(0, r.status);
  ASSERT_EQ(3u, r.lines.size()) << r.out;
  // 1700000000 is 22:13:20 UTC, as the test above shows. Adding 5:30 gives 03:43:20 on the
  // following day.
  EXPECT_EQ("Will be including only files modified after or at Wed, 15 Nov 2023 03:43:20 +0530.",
            r.lines[0]);
  // "7d" is relative to the moment of the run, so only the form of the date is checked. The offset
  // must still be +0530.
  const std::regex form(
      "Will be including only files modified strictly before "
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0530\\.");
  EXPECT_TRUE(std::regex_match(r.lines[1], form)) << r.lines[1];
  EXPECT_EQ("No more commands to execute.", r.lines[2]);
}

// Directory arguments are cleaned lexically, file arguments are used as typed.
TEST_F(EndToEnd, DirectoryArgumentsAreCleanedFileNamesAreNot) {
  // a/c must exist for the scan, and x must exist to hold the saved file.
  makeDirs(at("a/c"));
  makeDirs(at("x"));
  RunOptions inRoot;
  inRoot.cwd = root;
  // "a//b/../c/" is cleaned without touching the disk: the doubled slash is collapsed, "b/.." is
  // dropped even though b does not exist, and the trailing slash is removed. The empty directory
  // argument becomes ".".
  const RunResult r = runBinary({"scan", "a//b/../c/", "and", "", "save", "./x//y.tsd"}, inRoot);
  EXPECT_EQ(0, r.status) << r.out;
  // "...." is the cleaned "." followed by the ellipsis. The save path keeps its "./" and its
  // doubled slash.
  const Lines want = {
      "Starting the scanning of a/c and ....", "Finished the scanning of a/c and ..",
      "Saving state to file ./x//y.tsd...",    "Finishing saving state to ./x//y.tsd.",
      "No more commands to execute.",
  };
  EXPECT_EQ(want, r.lines);
  // The file name, used as typed, still names x/y.tsd in the root.
  EXPECT_TRUE(pathExists(at("x/y.tsd")));
}

}  // namespace
