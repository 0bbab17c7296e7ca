/*
 * Table-driven tests compare cleanPath, parentOf, joinPath and isInside with expected strings, and
 * print the failing input with each mismatch.
 */
#include "tree/paths.h"

#include <gtest/gtest.h>

TEST(CleanPath, FollowsTheLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Spaces and a newline are ordinary bytes, and names such as ".b" or "..a" are not dot elements;
  // the cases that are already clean take the isClean shortcut.
  const Case cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},
      {"//", "/"},         {"a//b/./c/../", "a/b"}, {"../x/..", ".."},
      {"/..", "/"},        {"/../a", "/a"},     {"a/..", "."},
      {"a/../..", ".."},   {"../../a", "../../a"}, {"./a/", "a"},
      {"a//b/../c/", "a/c"}, {"/a/b/", "/a/b"}, {"a b/ c", "a b/ c"},
      {"x/\n/y", "x/\n/y"},
      // Clean already, or nearly: names that begin with dots are names.
      {"/a/b", "/a/b"},    {"a/.b/..c", "a/.b/..c"}, {"/a/./b", "/a/b"},
      {"/a/.", "/a"},      {"a/b/..", "a"},     {"..a/b.", "..a/b."},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, cleanPath(c.in)) << "input: " << c.in;
}

// The parent of "/" stays "/" instead of climbing further.
TEST(ParentOf, StopsAtTheRoot) {
  EXPECT_EQ("/", parentOf("/a"));
  EXPECT_EQ("/", parentOf("/"));
  EXPECT_EQ("/a", parentOf("/a/b/"));
  EXPECT_EQ(".", parentOf("a"));
  EXPECT_EQ("a", parentOf("a/b"));
}

TEST(JoinPath, CleansTheResult) {
  EXPECT_EQ("/x", joinPath("/", "x"));
  EXPECT_EQ("x", joinPath(".", "x"));
  EXPECT_EQ("a/b", joinPath("a/", "b"));
}

TEST(IsInside, ComparesWholeElements) {
  struct Case {
    const char* path;
    const char* dir;
    bool want;
  };
  // "/ab" against "/a" checks that containment stops at element boundaries, and "../x" in ".."
  // checks that a ".." directory is matched as a plain prefix.
  const Case cases[] = {
      {"/a/b", "/a", true},   {"/a", "/a", false},   {"/ab", "/a", false},
      {"/a", "/", true},      {"/", "/", false},     {"a/b", "a", true},
      {"a", ".", true},       {"..", ".", false},    {"../x", ".", false},
      {"../x", "..", true},   {"/a", ".", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, isInside(c.path, c.dir)) << c.path << " in " << c.dir;
  }
}
