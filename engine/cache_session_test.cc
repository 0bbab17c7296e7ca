/*
 * Tests two helpers of the cache session: absoluteBelow, which joins a path under a command's root
 * to the root's absolute form or gives "" when the path lies outside the root or that form is
 * unknown, and entryMatches, which accepts a cache row only where its status equals the file's.
 */
#include "engine/cache_session.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(AbsoluteBelow, JoinsTheRootsAbsoluteFormWithThePathBelowIt) {
  struct Case {
    const char* root;
    const char* absRoot;
    const char* path;
    const char* want;
  };
  // "Sx/a" starts with "S" yet is not below it: only the root itself or the root followed by a
  // separator counts.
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

TEST(EntryMatches, NeedsEveryPartOfTheStatusEqual) {
  FileInfo info;
  info.device = 1;
  info.inode = 2;
  info.size = 3;
  info.modTime = {4, 5};
  info.changeTime = {6, 7};
  const CacheEntry entry{1, 2, 3, {4, 5}, {6, 7}, {}, 0};
  EXPECT_TRUE(entryMatches(entry, info));
  // Each change alters one field of a copy, the seconds and nanoseconds of both times apart, so a
  // comparison that skipped any one of them fails here.
  const std::function<void(CacheEntry&)> changes[] = {
      [](CacheEntry& e) { e.device = 9; },       [](CacheEntry& e) { e.inode = 9; },
      [](CacheEntry& e) { e.size = 9; },         [](CacheEntry& e) { e.modTime.nsec = 9; },
      [](CacheEntry& e) { e.modTime.sec = 9; },  [](CacheEntry& e) { e.changeTime.nsec = 9; },
      [](CacheEntry& e) { e.changeTime.sec = 9; },
  };
  // Counts the changes so that a failure names which one matched wrongly.
  int i = 0;
  for (const auto& change : changes) {
    CacheEntry other = entry;
    change(other);
    EXPECT_FALSE(entryMatches(other, info)) << "change " << i++;
  }
}

}  // namespace
