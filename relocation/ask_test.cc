/*
 * Checks the duplicate-file dialogue: the order of directory options, how answer lines are read
 * and mapped, how standing choices settle later pairs silently, the fatal paths and the Stats lock
 * held while input is awaited. Each dialogue runs through runInChild, and the exit status and
 * printed lines are compared with menus built by menu, every repeat spelled out. A Choices object
 * carries standing choices across several ask calls; later pairs get an empty stream, so a pair
 * that reached the menu would end fatally.
 */
#include "relocation/ask.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <thread>

#include "tests/unit/test_support.h"

namespace {

using test_support::ChildResult;
using test_support::runInChild;

using Lines = std::vector<std::string>;

// Equal content bytes give equal digests, the only thing ask requires of a pair.
FileAndDir fileAt(const std::string& path, const std::string& root, uint8_t content) {
  FileAndDir f;
  f.file.path = path;
  f.file.key.fill(content);
  f.root = root;
  return f;
}

// The standing choices of one command.
struct Choices {
  std::unordered_set<std::string> keptDirectories;
  std::unordered_set<Digest, DigestHash> alwaysKept;
  Stats stats;
  // The answer as the number of its place in KeepAnswer: 0 keeps the new file, 1 both, 2 the
  // earlier one.
  int ask(const FileAndDir& newFile, const FileAndDir& earlier, std::istream& in) {
    return static_cast<int>(::ask(newFile, earlier, keptDirectories, stats, alwaysKept, in));
  }
};

Lines menu(const Lines& directoryLines, const std::string& newPath,
           const std::string& earlierPath) {
  Lines lines = {"", "Duplicate files found."};
  lines.insert(lines.end(), directoryLines.begin(), directoryLines.end());
  lines.insert(lines.end(), {"3. Keep file " + newPath, "2. Keep file " + earlierPath,
                             "1. Always keep this file.", "0. Keep both files.",
                             "Type your choice and press enter:"});
  return lines;
}

// The pair of the worked example: /r/a/b/f2 found after /r/c/f1, both under /r.
const FileAndDir exampleNew = fileAt("/r/a/b/f2", "/r", 1);
const FileAndDir exampleEarlier = fileAt("/r/c/f1", "/r", 1);
// With parent lists {/r/a/b, /r/a} and {/r/c}, directoryOptions gives /r/a, /r/a/b, /r/c, numbered
// 6 down to 4.
const Lines exampleMenu = menu({"6. From now on, keep all files under /r/a",
                                "5. From now on, keep all files under /r/a/b",
                                "4. From now on, keep all files under /r/c"},
                               "/r/a/b/f2", "/r/c/f1");

TEST(DirectoryOptions, RunFromTheRootSideDownLongerListFirstSharedOnce) {
  struct Case {
    Lines newParents, earlierParents, want;
  };
  // In the third case both lists end in /r, so /r is listed once and /r/x precedes /r/y; in the
  // fifth the shorter list's /r/a is already in the longer one and is skipped.
  const Case cases[] = {
      {{"/r/a/b", "/r/a"}, {"/r/c"}, {"/r/a", "/r/a/b", "/r/c"}},
      {{"/r/c"}, {"/r/a/b", "/r/a"}, {"/r/a", "/r/a/b", "/r/c"}},
      {{"/r/x", "/r"}, {"/r/y", "/r"}, {"/r", "/r/x", "/r/y"}},
      {{"/r/a/b", "/r/a"}, {"/r/a/b", "/r/a"}, {"/r/a", "/r/a/b"}},
      {{"/r/a/b/c", "/r/a/b", "/r/a"}, {"/r/a"}, {"/r/a", "/r/a/b", "/r/a/b/c"}},
      {{}, {"/s/d"}, {"/s/d"}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, directoryOptions(c.newParents, c.earlierParents))
        << ::testing::PrintToString(c.newParents) << " / "
        << ::testing::PrintToString(c.earlierParents);
  }
}

TEST(Ask, DirectoryChoiceAnswersThisPairAndSettlesLaterPairsSilently) {
  const ChildResult r = runInChild([] {
    Choices choices;
    // Answer 5 maps to options[1], /r/a/b, which holds the new file /r/a/b/f2, so the first result
    // is keepNew (0).
    std::istringstream in("5\n");
    std::istringstream none;
    std::string results = "results";
    // Elements of a braced list are evaluated in order, so the first ask records /r/a/b before the
    // others consult it.
    for (const int got : {
             choices.ask(exampleNew, exampleEarlier, in),
             // Only the earlier file lies below /r/a/b: it stays.
             choices.ask(fileAt("/r/x/g", "/r", 2), fileAt("/r/a/b/s/g", "/r", 2), none),
             // Both lie below it: both stay.
             choices.ask(fileAt("/r/a/b/h", "/r", 3), fileAt("/r/a/b/k", "/r", 3), none),
             // Only the new file does: it stays.
             choices.ask(fileAt("/r/a/b/q", "/r", 4), fileAt("/r/z/q", "/r", 4), none),
         }) {
      results += " " + std::to_string(got);
    }
    mPrint(results);
    for (const std::string& d : choices.keptDirectories) mPrint("kept " + d);
  });
  EXPECT_EQ(0, r.status);
  Lines want = exampleMenu;
  want.insert(want.end(), {"results 0 2 1 0", "kept /r/a/b"});
  EXPECT_EQ(want, r.lines);
}

TEST(Ask, ReadsOneAnswerPerLineAndRepeatsTheMenuAfterAnInvalidOne) {
  struct Case {
    std::string input;
    int invalidAnswers;
    int result;
  };
  // "- 3" has no digit after its sign; the huge number is capped far above 6; "6" picks /r/a,
  // above the new file, so keepNew.
  const Case cases[] = {
      {"3\n", 0, 0},
      {"  +3\n", 0, 0},
      {"\t2 and more words\n", 0, 2},
      {"0\n", 0, 1},
      {"1", 0, 1},  // the last line may lack its line feed
      {"-1\n3\n", 1, 0},
      {"7\n3\n", 1, 0},
      {"99999999999999999999999\n3\n", 1, 0},
      {"abc\n3\n", 1, 0},
      {"\n\n2\n", 2, 2},
      {"- 3\n6\n", 1, 0},
  };
  for (const Case& c : cases) {
    const ChildResult r = runInChild([&] {
      Choices choices;
      std::istringstream in(c.input);
      mPrint("result " + std::to_string(choices.ask(exampleNew, exampleEarlier, in)));
    });
    Lines want;
    for (int i = 0; i < c.invalidAnswers; ++i) {
      want.insert(want.end(), exampleMenu.begin(), exampleMenu.end());
      want.push_back("Invalid choice.");
    }
    want.insert(want.end(), exampleMenu.begin(), exampleMenu.end());
    want.push_back("result " + std::to_string(c.result));
    EXPECT_EQ(0, r.status) << c.input;
    EXPECT_EQ(want, r.lines) << c.input;
  }
}

TEST(Ask, TwoQuestionsAreAnsweredByTwoLines) {
  const ChildResult r = runInChild([] {
    Choices choices;
    // Both pairs lie directly in /r, so no directory options appear; each question consumes one
    // line.
    std::istringstream in("0\n2\n");
    const int first = choices.ask(fileAt("/r/f2", "/r", 1), fileAt("/r/f1", "/r", 1), in);
    const int second = choices.ask(fileAt("/r/g2", "/r", 2), fileAt("/r/g1", "/r", 2), in);
    mPrint("results " + std::to_string(first) + " " + std::to_string(second));
  });
  EXPECT_EQ(0, r.status);
  Lines want = menu({}, "/r/f2", "/r/f1");
  const Lines second = menu({}, "/r/g2", "/r/g1");
  want.insert(want.end(), second.begin(), second.end());
  want.push_back("results 1 2");
  EXPECT_EQ(want, r.lines);
}

TEST(Ask, AlwaysKeepSettlesEveryLaterCopyOfThatContent) {
  const ChildResult r = runInChild([] {
    Choices choices;
    std::istringstream in("1\n");
    std::istringstream none;
    const int first = choices.ask(exampleNew, exampleEarlier, in);
    // The content byte matches the example, so the digest recorded by answer 1 settles this pair
    // without reading the empty stream.
    const int later = choices.ask(fileAt("/r/x/f3", "/r", 1), fileAt("/r/a/b/f2", "/r", 1), none);
    mPrint("results " + std::to_string(first) + " " + std::to_string(later));
  });
  EXPECT_EQ(0, r.status);
  Lines want = exampleMenu;
  want.push_back("results 1 1");
  EXPECT_EQ(want, r.lines);
}

TEST(Ask, FilesDirectlyInTheirRootsGetNoDirectoryOption) {
  const ChildResult r = runInChild([] {
    Choices choices;
    std::istringstream in("4\n3\n");
    mPrint("result " + std::to_string(choices.ask(fileAt("rel/f2", "rel", 1),
                                                  fileAt("/s/f1", "/s", 1), in)));
  });
  EXPECT_EQ(0, r.status);
  Lines want = menu({}, "rel/f2", "/s/f1");
  want.push_back("Invalid choice.");
  const Lines again = menu({}, "rel/f2", "/s/f1");
  want.insert(want.end(), again.begin(), again.end());
  want.push_back("result 0");
  EXPECT_EQ(want, r.lines);
}

TEST(Ask, FatalWhenNoAnswerCanComeOrTheContentsDiffer) {
  const std::string ended = "No answer can be read: standard input has ended.";
  struct Case {
    std::string input;
    uint8_t earlierContent;
    Lines want;
  };
  Lines invalidThenEnd = exampleMenu;
  invalidThenEnd.push_back("Invalid choice.");
  invalidThenEnd.insert(invalidThenEnd.end(), exampleMenu.begin(), exampleMenu.end());
  invalidThenEnd.push_back(ended);
  Lines endAtOnce = exampleMenu;
  endAtOnce.push_back(ended);
  // "abc" without a line feed is read as one invalid line, and the ended stream is then fatal at
  // the second menu; differing content bytes panic before any menu.
  const Case cases[] = {
      {"", 1, endAtOnce},
      {"abc", 1, invalidThenEnd},
      {"3\n", 2, {"Coding error. These files are different."}},
  };
  for (const Case& c : cases) {
    const ChildResult r = runInChild([&] {
      Choices choices;
      std::istringstream in(c.input);
      choices.ask(exampleNew, fileAt("/r/c/f1", "/r", c.earlierContent), in);
      mPrint("returned");
    });
    EXPECT_EQ(100, r.status) << c.input;
    EXPECT_EQ(c.want, r.lines) << c.input;
  }
}

// Gives `text` to the reader, but first runs `probe` while the reader waits for input.
class ProbingInput : public std::streambuf {
 public:
  ProbingInput(std::string text, std::function<void()> probe)
      : text_(std::move(text)), probe_(std::move(probe)) {}

 protected:
  // The first underflow, reached when getline first needs input inside the dialogue, runs the
  // probe and then exposes the whole text; later ones report end of input. text_ must not be
  // empty.
  int_type underflow() override {
    if (probe_) {
      probe_();
      probe_ = nullptr;
      setg(text_.data(), text_.data(), text_.data() + text_.size());
      return traits_type::to_int_type(text_.front());
    }
    return traits_type::eof();
  }

 private:
  std::string text_;
  std::function<void()> probe_;
};

TEST(Ask, HoldsTheStatsLockWhileWaitingForTheAnswer) {
  const ChildResult r = runInChild([] {
    Choices choices;
    bool lockedDuringDialogue = false;
    ProbingInput buffer("3\n", [&] {
      // The probe tests the lock from a thread other than the one holding it, and undoes a
      // successful try_lock at once.
      std::thread other([&] {
        const bool got = choices.stats.mutex.try_lock();
        if (got) choices.stats.mutex.unlock();
        lockedDuringDialogue = !got;
      });
      other.join();
    });
    std::istream in(&buffer);
    choices.ask(exampleNew, exampleEarlier, in);
    // The scoped lock must have been released once ask returns.
    const bool freeAfter = choices.stats.mutex.try_lock();
    if (freeAfter) choices.stats.mutex.unlock();
    mPrint(std::string("held ") + (lockedDuringDialogue ? "yes" : "no") + ", free after " +
           (freeAfter ? "yes" : "no"));
  });
  EXPECT_EQ(0, r.status);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ("held yes, free after yes", r.lines.back());
}

}  // namespace
