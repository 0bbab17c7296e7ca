// The keep policy "ask" driven through standard input: the menu, standing choices that
// settle later pairs, invalid answers, one answer per line, and an input that has ended.

#include "tests/e2e/harness.h"

namespace {

using Lines = std::vector<std::string>;

// Suffix that names the duplicates tree beside a root, so R becomes R-Twinsel-duplicates.
const std::string dups = "-Twinsel-duplicates";

class AskDialogue : public EndToEnd {
 protected:
  // The expected menu for one pair: the directory choices are numbered downward from 3 + their
  // count, then come the fixed choices 3 to 0, so three directories give 6, 5 and 4.
  Lines menu(const Lines& directories, const std::string& newFile,
             const std::string& earlier) {
    Lines lines = {"", "Duplicate files found."};
    int number = 3 + static_cast<int>(directories.size());
    for (const std::string& d : directories) {
      lines.push_back(std::to_string(number--) + ". From now on, keep all files under " + d);
    }
    lines.insert(lines.end(), {"3. Keep file " + newFile, "2. Keep file " + earlier,
                               "1. Always keep this file.", "0. Keep both files.",
                               "Type your choice and press enter:"});
    return lines;
  }
  // Opening lines for a run started by runAsk: one hashing thread, the ask policy, then the scan
  // of r.
  Lines start(const std::string& r) {
    return {"Will be using 1 hashing thread from now on.",
            "Scancleanup will be asking you which files to keep from now on.",
            "Starting the scan and cleanup of " + r + "..."};
  }
  Lines moved(const std::string& file, const std::string& kept, const std::string& r) {
    // A moved file keeps its path below r inside the duplicates tree, so R/a/f1 goes to
    // R-Twinsel-duplicates/a/f1; file must start with r.
    return {"", file + " is the same as " + kept + ". Moving it to " + r + dups +
                    file.substr(r.size()) + "."};
  }
  static void append(Lines& to, const Lines& more) { to.insert(to.end(), more.begin(), more.end()); }
  RunResult runAsk(const std::string& r, const std::string& input) {
    RunOptions options;
    options.input = input;
    return runBinary({"threads", "1", "ask", "scancleanup", r}, options);
  }
};

TEST_F(AskDialogue, DirectoryChoiceKeepsThisPairAndSettlesALaterPairSilently) {
  const std::string r = at("R");
  writeFile(r + "/a/f1", "X");
  writeFile(r + "/b/c/f2", "X");
  writeFile(r + "/b/c/g1", "Y");
  writeFile(r + "/d/g2", "Y");
  // Choice 5 in a menu of the directories R/b, R/b/c and R/a is "keep all files under R/b/c", so
  // R/a/f1 is moved here, and R/d/g2 is moved later against R/b/c/g1 without a second menu.
  const RunResult res = runAsk(r, "5\n");
  EXPECT_EQ(0, res.status);
  Lines want = start(r);
  append(want, menu({r + "/b", r + "/b/c", r + "/a"}, r + "/b/c/f2", r + "/a/f1"));
  append(want, moved(r + "/a/f1", r + "/b/c/f2", r));
  want.push_back("Removed now-empty directory " + r + "/a");
  append(want, moved(r + "/d/g2", r + "/b/c/g1", r));
  want.push_back("Removed now-empty directory " + r + "/d");
  append(want, {"Applying permissions and modification dates to 4 directories.",
                "Finished the scan and cleanup of " + r + ".", "No more commands to execute."});
  EXPECT_EQ(want, res.lines);
  // listTree lines read "d dir/" or "f file contents", relative to the tree.
  EXPECT_EQ((Lines{"d b/", "d b/c/", "f b/c/f2 X", "f b/c/g1 Y"}), listTree(r));
  EXPECT_EQ((Lines{"d a/", "d d/", "f a/f1 X", "f d/g2 Y"}), listTree(r + dups));
}

TEST_F(AskDialogue, InvalidAnswersShowTheMenuAgain) {
  const std::string r = at("R");
  writeFile(r + "/a/f1", "X");
  writeFile(r + "/b/f2", "X");
  // -1, 6 (above 4, the top choice with two directories), abc and an empty line are each refused;
  // 0 then keeps both files.
  const RunResult res = runAsk(r, "-1\n6\nabc\n\n0\n");
  EXPECT_EQ(0, res.status);
  const Lines oneMenu = menu({r + "/b", r + "/a"}, r + "/b/f2", r + "/a/f1");
  Lines want = start(r);
  for (int i = 0; i < 4; ++i) {
    append(want, oneMenu);
    want.push_back("Invalid choice.");
  }
  append(want, oneMenu);
  // Nothing was moved, so no line about applying permissions and dates is expected.
  append(want, {"Finished the scan and cleanup of " + r + ".", "No more commands to execute."});
  EXPECT_EQ(want, res.lines);
  EXPECT_EQ((Lines{"d a/", "d b/", "f a/f1 X", "f b/f2 X"}), listTree(r));
}

TEST_F(AskDialogue, TwoQuestionsAreAnsweredOnTwoLines) {
  const std::string r = at("R");
  writeFile(r + "/a/f1", "X");
  writeFile(r + "/b/f2", "X");
  writeFile(r + "/c/g1", "Y");
  writeFile(r + "/d/g2", "Y");
  // Leading spaces and a plus sign are accepted: +3 keeps the new file R/b/f2, then 2 keeps the
  // earlier R/c/g1, so R/a/f1 and R/d/g2 are moved.
  const RunResult res = runAsk(r, "  +3\n2\n");
  EXPECT_EQ(0, res.status);
  Lines want = start(r);
  append(want, menu({r + "/b", r + "/a"}, r + "/b/f2", r + "/a/f1"));
  append(want, moved(r + "/a/f1", r + "/b/f2", r));
  want.push_back("Removed now-empty directory " + r + "/a");
  append(want, menu({r + "/d", r + "/c"}, r + "/d/g2", r + "/c/g1"));
  append(want, moved(r + "/d/g2", r + "/c/g1", r));
  want.push_back("Removed now-empty directory " + r + "/d");
  append(want, {"Applying permissions and modification dates to 4 directories.",
                "Finished the scan and cleanup of " + r + ".", "No more commands to execute."});
  EXPECT_EQ(want, res.lines);
  EXPECT_EQ((Lines{"d b/", "d c/", "f b/f2 X", "f c/g1 Y"}), listTree(r));
}

TEST_F(AskDialogue, EndedInputIsFatalAndMovesNothing) {
  const std::string r = at("R");
  writeFile(r + "/a/f1", "X");
  writeFile(r + "/b/f2", "X");
  // The whole tree under root is listed, so the check also shows that no duplicates tree was made.
  const Lines before = listTree(root);
  const RunResult res = runAsk(r, "");
  // Status 100 is the fatal exit, reached after the menu when no answer line can be read.
  EXPECT_EQ(100, res.status);
  Lines want = start(r);
  append(want, menu({r + "/b", r + "/a"}, r + "/b/f2", r + "/a/f1"));
  want.push_back("No answer can be read: standard input has ended.");
  EXPECT_EQ(want, res.lines);
  EXPECT_EQ(before, listTree(root));
}

// The file lines show the paths as recorded (here relative), the directory lines absolute.
TEST_F(AskDialogue, RelativeRootShowsFilesAsRecordedAndDirectoriesAbsolute) {
  const std::string r = at("R");
  writeFile(r + "/a/f1", "X");
  writeFile(r + "/b/f2", "X");
  RunOptions options;
  options.cwd = root;
  // 2 keeps the earlier file R/a/f1, so R/b/f2 is moved and its now-empty folder removed.
  options.input = "2\n";
  // R is relative to the working directory root: file paths in the menu and messages stay as
  // given, while the directory choices and the move target are absolute.
  const RunResult res = runBinary({"threads", "1", "ask", "scancleanup", "R"}, options);
  EXPECT_EQ(0, res.status);
  Lines want = start("R");
  append(want, menu({r + "/b", r + "/a"}, "R/b/f2", "R/a/f1"));
  append(want, {"", r + "/b/f2 is the same as R/a/f1. Moving it to " + r + dups + "/b/f2.",
                "Removed now-empty directory " + r + "/b",
                "Applying permissions and modification dates to 2 directories.",
                "Finished the scan and cleanup of R.", "No more commands to execute."});
  EXPECT_EQ(want, res.lines);
  EXPECT_EQ((Lines{"d a/", "f a/f1 X"}), listTree(r));
  EXPECT_EQ((Lines{"d b/", "f b/f2 X"}), listTree(r + dups));
}

// An input that ends after a move was made: the moved file stays in the duplicates tree and
// every other file where it was.
TEST_F(AskDialogue, InputEndingAfterAMoveKeepsWhatWasMoved) {
  const std::string a = at("A"), r = at("R");
  writeFile(a + "/seen", "S");
  writeFile(r + "/0", "S");  // walked first: in the state, so moved without a question
  writeFile(r + "/a/f1", "X");
  writeFile(r + "/b/f2", "X");
  RunOptions options;
  // 7 is not a choice in this two-directory menu, so the menu repeats and then finds the input
  // ended.
  options.input = "7\n";
  const RunResult res =
      runBinary({"threads", "1", "ask", "scan", a, "scancleanup", r}, options);
  EXPECT_EQ(100, res.status);
  ASSERT_FALSE(res.lines.empty());
  EXPECT_EQ("No answer can be read: standard input has ended.", res.lines.back());
  // Files from the unanswered pair stay in place, R/0, moved before that pair, stays in the
  // duplicates tree, and A is untouched.
  EXPECT_EQ((Lines{"d a/", "d b/", "f a/f1 X", "f b/f2 X"}), listTree(r));
  EXPECT_EQ((Lines{"f 0 S"}), listTree(r + dups));
  EXPECT_EQ((Lines{"f seen S"}), listTree(a));
}

}  // namespace
