/*
 * Table tests for depthOf and keepsNewCopy. Each case pairs its inputs with the expected result,
 * and a failure message names the case.
 */
#include "commands/keep_rule.h"

#include <gtest/gtest.h>

namespace {

TEST(DepthOf, CountsLevelsBelowTheRoot) {
  struct Case {
    const char* file;
    const char* root;
    int want;
  };
  // Covers a root equal to the file, the root "/" (where one slash cancels), and a nested root
  // whose slashes are subtracted: "/x/r/a/f" has 4 slashes and "/x/r" has 2, giving 2.
  const Case cases[] = {
      {"/r/f", "/r", 1},         {"/r/a/b/f", "/r", 3},     {"/r/f", "/r/f", 0},
      {"/f", "/", 0},            {"/a/f", "/", 1},          {"/x/r/a/f", "/x/r", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, depthOf(c.file, c.root)) << c.file;
}

TEST(KeepsNewCopy, PrefersTheDepthThenTheFirstPathByteWise) {
  struct Case {
    KeepPolicy policy;
    int newDepth;
    int earlierDepth;
    const char* newPath;
    const char* earlierPath;
    bool want;
  };
  const KeepPolicy deep = KeepPolicy::deepest, shallow = KeepPolicy::shallowest;
  // Each policy is checked both ways on depth, then on equal depths by byte order. Identical paths
  // return false, which keeps the earlier copy.
  const Case cases[] = {
      // deepest
      {deep, 3, 1, "r/z", "r/a", true},
      {deep, 1, 3, "r/a", "r/z", false},
      {deep, 2, 2, "r/a", "r/b", true},
      {deep, 2, 2, "r/b", "r/a", false},
      {deep, 2, 2, "r/a", "r/a", false},
      {deep, 2, 2, "r/B", "r/a", true},          // capitals sort first
      {deep, 2, 2, "r/\xc3\xa9", "r/z", false},  // bytes above 0x7f sort last
      // shallowest
      {shallow, 1, 3, "r/z", "r/a", true},
      {shallow, 3, 1, "r/a", "r/z", false},
      {shallow, 2, 2, "r/a", "r/b", true},
      {shallow, 2, 2, "r/b", "r/a", false},
      {shallow, 0, 0, "f", "f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, keepsNewCopy(c.policy, c.newDepth, c.earlierDepth, c.newPath, c.earlierPath))
        << (c.policy == deep ? "deepest" : "shallowest") << " new " << c.newPath << "@"
        << c.newDepth << " earlier " << c.earlierPath << "@" << c.earlierDepth;
  }
}

}  // namespace
