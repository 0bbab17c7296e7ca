#include "tree/roots.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "sys/sys.h"
#include "tests/unit/test_support.h"

namespace {

// A root's location resolves the links above it, never the root itself: the walk lists the
// entry the root names and follows no root that is a link.
class RootLocation : public test_support::TempDirTest {};

TEST_F(RootLocation, ResolvesTheLinksAboveTheRootOnly) {
  std::filesystem::create_directories(at("A/sub"));
  ASSERT_EQ(0, symlink("A", at("L").c_str()));
  ASSERT_EQ(0, symlink("sub", at("A/S").c_str()));
  std::string real;
  ASSERT_TRUE(realPath(dir, real));
  struct Case {
    std::string root, want;
  };
  const Case cases[] = {
      {"A", real + "/A"},
      {"L/sub", real + "/A/sub"},
      {"L", real + "/L"},                      // a link as the root stays itself
      {"L/S", real + "/A/S"},                  // so does one below a link
      {"L/sub/new/x", real + "/A/sub/new/x"},  // what does not exist yet is kept as typed
      {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, rootLocation(dir, c.root)) << c.root;
  EXPECT_TRUE(treesOverlap(rootLocation(dir, "A"), rootLocation(dir, "L/sub")));
  EXPECT_FALSE(treesOverlap(rootLocation(dir, "A/sub"), rootLocation(dir, "A/subway")));
}

TEST(AbsoluteBelow, JoinsTheRootsAbsoluteFormWithThePathBelowIt) {
  struct Case {
    const char* root;
    const char* absRoot;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"S", "/home/u/S", "S/a/b", "/home/u/S/a/b"},
      {"S", "/home/u/S", "S", "/home/u/S"},  // a root that is a file
      {".", "/home/u", "a/b", "/home/u/a/b"},
      {".", "/", "a", "/a"},
      {"/", "/", "/etc/x", "/etc/x"},
      {"../x", "/home/x", "../x/f", "/home/x/f"},
      {"/data", "/data", "/data/f", "/data/f"},
      // Not below the root: no key.
      {"S", "/home/u/S", "Sx/a", ""},
      {"S", "/home/u/S", "T/a", ""},
      {".", "/home/u", "../a", ""},
      {"S", "", "S/a", ""},  // the root's absolute form is not known
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, absoluteBelow(c.root, c.absRoot, c.path)) << c.root << " " << c.path;
  }
}

TEST(PathBelowRoot, IsThePathAfterTheRootAsTheWalkFormedIt) {
  struct Case {
    const char* root;
    const char* path;
    const char* below;  // null: not at or below the root
  };
  const Case cases[] = {{"/home/me", "/home/me", ""},
                        {"/home/me", "/home/me/a/b.txt", "a/b.txt"},
                        {"/home/me", "/home/mea/b.txt", nullptr},
                        {"/home/me", "/home/me/", nullptr},
                        {"/home/me", "/home", nullptr},
                        {"/", "/", ""},
                        {"/", "/etc/passwd", "etc/passwd"},
                        {"/", "etc", nullptr},
                        {".", ".", ""},
                        {".", "a/b", "a/b"},
                        {".", "../a", nullptr},
                        {".", "..", nullptr},
                        {".", "/a", nullptr},
                        {"d", "d/x", "x"},
                        {"d", "dx", nullptr}};
  for (const Case& c : cases) {
    const std::optional<std::string_view> got = pathBelowRoot(c.root, c.path);
    if (c.below == nullptr) {
      EXPECT_FALSE(got) << c.root << " " << c.path;
    } else {
      ASSERT_TRUE(got) << c.root << " " << c.path;
      EXPECT_EQ(c.below, *got) << c.root << " " << c.path;
    }
  }
}

}  // namespace
