/*
 * Runs takeDirectoryArguments and takeArgument on small word lists and compares the directories,
 * target, next position and error text they return.
 */
#include "script/arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Traced cases: "a//b/../c/" cleans to "a/c" and "" to "."; "AND" is not the joining word, so
// matching is case sensitive; in scan and and and, the first "and" is the directory and the third
// joins the second; a copy command takes "and" as its target when nothing follows it.
TEST(TakeDirectoryArguments, JoinsAndListsAndCleansThem) {
  struct Case {
    Words words;  // the command word first
    bool withTarget;
    Words dirs;
    std::string target;
    size_t next;
  };
  const Case cases[] = {
      {{"scan", "A"}, false, {"A"}, "", 2},
      {{"scan", "A", "and", "B", "and", "C", "wait"}, false, {"A", "B", "C"}, "", 6},
      {{"scan", "A", "and"}, false, {"A"}, "", 2},  // a last "and" is left for the next word
      {{"scan", "A", "AND", "B"}, false, {"A"}, "", 2},
      {{"scan", "a//b/../c/", "and", ""}, false, {"a/c", "."}, "", 4},
      {{"scan", "and", "and", "and"}, false, {"and", "and"}, "", 4},
      {{"copynew", "A", "and"}, true, {"A"}, "and", 3},  // the target is taken whatever it is
      {{"copynew", "A", "B/./", "save"}, true, {"A"}, "B", 3},
      {{"copyallnew", "A", "and", "B", "T", "wait"}, true, {"A", "B"}, "T", 5},
  };
  for (const Case& c : cases) {
    DirectoryArguments got;
    ScriptError err;
    ASSERT_TRUE(takeDirectoryArguments(c.words, 0, c.withTarget, got, err))
        << c.words[1] << ": " << err.message;
    EXPECT_EQ(c.dirs, got.dirs) << c.words[1];
    EXPECT_EQ(c.target, got.target) << c.words[1];
    EXPECT_EQ(c.next, got.next) << c.words[1];
  }
}

// copynew A fails the first count, since it needs two words. scancopyallnew A and B passes that
// count, but the list takes B and leaves no target. Both use the shared copy name.
TEST(TakeDirectoryArguments, MissingWordsAreStatusThree) {
  struct Case {
    Words words;
    size_t pos;
    bool withTarget;
    std::string want;
  };
  const Case cases[] = {
      {{"scan"}, 0, false, "Not enough arguments for 'scan'."},
      {{"wait", "cleanup"}, 1, false, "Not enough arguments for 'cleanup'."},
      {{"scancleanup"}, 0, false, "Not enough arguments for 'scancleanup'."},
      // The copy commands share one message, also when the list eats the target.
      {{"copynew", "A"}, 0, true, "Not enough arguments for 'scancopynew'."},
      {{"copyallnew"}, 0, true, "Not enough arguments for 'scancopynew'."},
      {{"scancopyallnew", "A", "and", "B"}, 0, true, "Not enough arguments for 'scancopynew'."},
  };
  for (const Case& c : cases) {
    DirectoryArguments got;
    ScriptError err;
    EXPECT_FALSE(takeDirectoryArguments(c.words, c.pos, c.withTarget, got, err)) << c.want;
    EXPECT_EQ(c.want, err.message);
    EXPECT_EQ(3, err.status) << c.want;
  }
}

// The path is returned unchanged, with no cleaning, unlike the directory lists.
TEST(TakeArgument, TakesTheWordAsTyped) {
  std::string got;
  ScriptError err;
  ASSERT_TRUE(takeArgument({"save", "./x//y.tsd"}, 0, got, err));
  EXPECT_EQ("./x//y.tsd", got);
  EXPECT_FALSE(takeArgument({"dry", "load"}, 1, got, err));
  EXPECT_EQ("Not enough arguments for 'load'.", err.message);
  EXPECT_EQ(3, err.status);
}

}  // namespace
