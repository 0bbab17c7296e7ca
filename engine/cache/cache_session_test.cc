/*
 * Tests that a cache row matches a file only when every part of its status and its file system
 * identity is equal, and that only the allow-listed file systems are trusted, with ext4 depending
 * on the birth time.
 */
#include "engine/cache/cache_session.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

TEST(EntryMatches, NeedsEveryPartOfTheStatusEqual) {
  FileInfo info;
  info.device = 1;
  info.inode = 2;
  info.size = 3;
  info.modTime = {4, 5};
  info.changeTime = {6, 7};
  const FileSystemId fs{0xEF53, 8};
  // The digest and lastSeen are left empty and zero because entryMatches does not compare them.
  const CacheEntry entry{1, 2, 3, {4, 5}, {6, 7}, {}, 0, fs};
  EXPECT_TRUE(entryMatches(entry, info, fs));
  // Each change alters one field of the matching entry, so a failure shows which comparison is
  // missing; the seconds and the nanoseconds of both times are each changed alone.
  const std::function<void(CacheEntry&)> changes[] = {
      [](CacheEntry& e) { e.device = 9; },       [](CacheEntry& e) { e.inode = 9; },
      [](CacheEntry& e) { e.size = 9; },         [](CacheEntry& e) { e.modTime.nsec = 9; },
      [](CacheEntry& e) { e.modTime.sec = 9; },  [](CacheEntry& e) { e.changeTime.nsec = 9; },
      [](CacheEntry& e) { e.changeTime.sec = 9; },
      // Another file system that came to the same device number.
      [](CacheEntry& e) { e.fileSystem.id = 9; },  [](CacheEntry& e) { e.fileSystem.type = 9; },
  };
  int i = 0;
  for (const auto& change : changes) {
    CacheEntry other = entry;
    change(other);
    // The index in the message names the change that wrongly still matched.
    EXPECT_FALSE(entryMatches(other, info, fs)) << "change " << i++;
  }
}

// The cache is used only where the kernel sets a nanosecond change time on every change.
TEST(CacheTrustsFileSystem, OnlyFileSystemsThatKeepFineChangeTimes) {
  struct Case {
    const char* name;
    uint64_t type;
    bool birthTime;
    bool want;
  };
  // Several types that report a birth time are still refused, and xfs and tmpfs are trusted
  // without one, so birthTime matters only for ext4.
  const Case cases[] = {
      {"ext4 with 256-byte inodes", 0xEF53, true, true},
      {"ext4 with 128-byte inodes", 0xEF53, false, false},
      {"xfs", 0x58465342, false, true},
      {"btrfs", 0x9123683E, true, true},
      {"tmpfs", 0x01021994, false, true},
      {"f2fs", 0xF2F52010, true, true},
      {"bcachefs", 0xCA451A4E, true, true},
      {"squashfs", 0x73717368, false, false},
      {"iso9660", 0x9660, false, false},
      {"erofs", 0xE0F5E1E2, false, false},
      {"vfat/msdos", 0x4d44, false, false},
      {"exfat", 0x2011BAB0, true, false},
      {"ntfs3", 0x7366746e, true, false},
      {"nfs", 0x6969, false, false},
      {"cifs", 0xFF534D42, true, false},
      {"fuse", 0x65735546, false, false},
      {"overlay", 0x794c7630, true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, cacheTrustsFileSystem(c.type, c.birthTime)) << c.name;
  }
}

}  // namespace
