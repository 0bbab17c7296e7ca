#include "engine/resolve/verdicts.h"

#include <gtest/gtest.h>

namespace {

FileVersion versionOf(uint64_t inode, int64_t ctime) { return {1, inode, 10, {ctime, 0}}; }

Digest digestOf(uint8_t b) {
  Digest d{};
  d.fill(b);
  return d;
}

// A verdict is about one file in one version, and is taken once.
TEST(Verdicts, AVerdictIsForOneStateAndTakenOnce) {
  Verdicts v;
  v.keep(versionOf(7, 100), {true, digestOf(1)});
  EXPECT_FALSE(v.take(versionOf(7, 101)));  // the same file, written since
  EXPECT_FALSE(v.take(versionOf(8, 100)));  // another file
  const auto verdict = v.take(versionOf(7, 100));
  ASSERT_TRUE(verdict);
  EXPECT_TRUE(verdict->equal);
  EXPECT_EQ(digestOf(1), verdict->key);
  EXPECT_FALSE(v.take(versionOf(7, 100)));
}

// A group's first file met claims its anchor by the key where it may and had settled; one
// that had not is hashed, and then no other file of the group claims the key: the first of
// them hashed in a settled version becomes the anchor, so equal files get one digest.
TEST(Verdicts, AGroupWhoseFirstFileWasHashedGetsNoKeyAnchor) {
  const GroupKey group{10, 42};
  const Digest key = digestOf(0xee), sha = digestOf(0x5a);
  bool claimed = true;
  {
    Verdicts v;
    EXPECT_FALSE(v.anchor(group, "a1", versionOf(1, 100), true, true, key, claimed));
    EXPECT_TRUE(claimed);
    const auto anchor = v.anchor(group, "a2", versionOf(2, 100), true, true, key, claimed);
    ASSERT_TRUE(anchor);
    EXPECT_FALSE(claimed);
    EXPECT_EQ("a1", anchor->path);
    EXPECT_EQ(key, anchor->digest);
  }
  {
    Verdicts v;
    EXPECT_FALSE(v.anchor(group, "a1", versionOf(1, 100), false, true, key, claimed));
    EXPECT_FALSE(claimed);
    EXPECT_FALSE(v.anchor(group, "a2", versionOf(2, 100), true, true, key, claimed));
    EXPECT_FALSE(claimed) << "a key anchor after a file of the group was hashed";
    v.hashed(group, "a2", versionOf(2, 100), sha, false);
    const auto anchor = v.anchor(group, "a3", versionOf(3, 100), true, true, key, claimed);
    ASSERT_TRUE(anchor);
    EXPECT_EQ("a2", anchor->path);
    EXPECT_EQ(sha, anchor->digest);
  }
  {
    Verdicts v;  // key anchors not allowed: nothing is claimed
    EXPECT_FALSE(v.anchor(group, "a1", versionOf(1, 100), true, false, key, claimed));
    EXPECT_FALSE(claimed);
    EXPECT_FALSE(v.anchorOf(group));
  }
}

// An anchor that is gone is replaced only where asked; otherwise the first stays.
TEST(Verdicts, AnAnchorIsReplacedOnlyWhereAsked) {
  Verdicts v;
  const GroupKey group{10, 42};
  v.hashed(group, "first", versionOf(1, 100), digestOf(1), false);
  v.hashed(group, "second", versionOf(2, 100), digestOf(2), false);
  EXPECT_EQ("first", v.anchorOf(group)->path);
  v.hashed(group, "third", versionOf(3, 100), digestOf(3), true);
  EXPECT_EQ("third", v.anchorOf(group)->path);
  EXPECT_FALSE(v.anchorOf(GroupKey{10, 43}));
}

}  // namespace
