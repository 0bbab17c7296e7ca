/*
 * Checks duplicatesTreePath against a table of roots, files and expected paths: ordinary and
 * punctuated roots, a name holding a line feed, the root "/" whose duplicates share one directory,
 * and files equal to or outside the root, which come back unchanged.
 */
#include "tree/duplicates_tree.h"

#include <gtest/gtest.h>

namespace {

TEST(DuplicatesTreePath, PutsTheRestOfThePathBelowTheRootsDuplicatesTree) {
  struct Case {
    std::string root, file, want;
  };
  const Case cases[] = {
      {"/data/photos", "/data/photos/2020/a.jpg", "/data/photos-Twinsel-duplicates/2020/a.jpg"},
      {"/r", "/r/f", "/r-Twinsel-duplicates/f"},
      {"/a.b+(c)[x]", "/a.b+(c)[x]/d/f", "/a.b+(c)[x]-Twinsel-duplicates/d/f"},
      {"/r", "/r/line\nfeed", "/r-Twinsel-duplicates/line\nfeed"},
      {"/", "/a/f", "/-Twinsel-duplicates/a/f"},
      {"/", "/f", "/-Twinsel-duplicates/f"},
      // A file given as the root itself, or lying elsewhere, maps onto itself.
      {"/r/f", "/r/f", "/r/f"},
      {"/r", "/s/f", "/s/f"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, duplicatesTreePath(c.root, c.file)) << c.file;
}

}  // namespace
