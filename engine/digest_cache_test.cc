/*
 * Tests of DigestCache against a real SQLite file in a fresh temporary folder: rows written and
 * loaded back by root, the dropping of rows not met within dropAfterSeconds, the file's mode and
 * its absence when not created, and the refusal of another program's database.
 */
#include "engine/digest_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/unit/test_support.h"

namespace {

class DigestCacheTest : public test_support::TempDirTest {
 protected:
  std::shared_ptr<DigestCache> open(bool create = true) {
    std::string err;
    auto cache = DigestCache::open(path, create, err);
    EXPECT_NE(nullptr, cache) << err;
    return cache;
  }
  CacheEntries load(DigestCache& cache, const std::vector<std::string>& roots) {
    CacheEntries out;
    std::string err;
    EXPECT_TRUE(cache.load(roots, out, err)) << err;
    return out;
  }
  std::string path;
  void SetUp() override {
    TempDirTest::SetUp();
    path = dir + "/c.db";
  }
};

CacheRecord record(std::string path, uint8_t digestByte) {
  CacheRecord r;
  r.path = std::move(path);
  // changeTime {-12, 13} checks the nanosecond round trip for negative seconds: -11999999987 ns
  // divides to sec -11 and nsec -999999987, which timestampOf corrects to {-12, 13}.
  r.entry = {7, 8, 9, {10, 11}, {-12, 13}, {}, 0, {0xEF53, 14}};
  r.entry.digest.fill(digestByte);
  return r;
}

TEST_F(DigestCacheTest, KeepsWhatItWroteAndLoadsTheRowsOfTheRootsOnly) {
  const int64_t now = 1'800'000'000;
  {
    auto cache = open();
    std::string err;
    ASSERT_TRUE(cache->write({record("/d/a", 1), record("/d/sub/b", 2), record("/d-x/c", 3),
                              record("/dz", 4), record("/e/\xff", 5), record("/d", 6)},
                             {}, now, err))
        << err;
  }
  auto cache = open();
  // The query range for "/d" is ["/d", "/d0"): "/d-x/c" lies inside it because '-' sorts before
  // '0', but it fails the "/d/" prefix test; "/dz" lies outside.
  const CacheEntries below = load(*cache, {"/d"});
  EXPECT_EQ(3u, below.size());
  ASSERT_TRUE(below.contains("/d/sub/b"));
  const CacheEntry& b = below.at("/d/sub/b");
  EXPECT_EQ(7u, b.device);
  EXPECT_EQ(8u, b.inode);
  EXPECT_EQ(9, b.size);
  EXPECT_EQ((Timestamp{10, 11}), b.modTime);
  EXPECT_EQ((Timestamp{-12, 13}), b.changeTime);
  EXPECT_EQ(2, b.digest[31]);
  EXPECT_EQ(now, b.lastSeen);
  EXPECT_TRUE(below.contains("/d"));
  EXPECT_TRUE(below.contains("/d/a"));
  EXPECT_EQ(1u, load(*cache, {"/e"}).count("/e/\xff"));
  EXPECT_EQ(6u, load(*cache, {"/"}).size());
}

TEST_F(DigestCacheTest, DropsRowsNotMetForLongAndRefreshesThoseMet) {
  const int64_t start = 1'800'000'000;
  auto cache = open();
  std::string err;
  ASSERT_TRUE(cache->write({record("/d/old", 1), record("/d/met", 2)}, {}, start, err)) << err;
  // At `later` the cutoff is start - 10, so /d/old stays; at later + 20 the cutoff is start + 10,
  // which drops it.
  const int64_t later = start + dropAfterSeconds - 10;
  ASSERT_TRUE(cache->write({}, {"/d/met"}, later, err)) << err;
  CacheEntries rows = load(*cache, {"/d"});
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(later, rows.at("/d/met").lastSeen);
  // Twenty seconds on, /d/old has not been met for longer than the limit.
  ASSERT_TRUE(cache->write({record("/d/new", 3)}, {}, later + 20, err)) << err;
  rows = load(*cache, {"/d"});
  EXPECT_EQ(2u, rows.size());
  EXPECT_FALSE(rows.contains("/d/old"));
}

TEST_F(DigestCacheTest, IsCreatedForItsOwnerOnlyAndNotInADryRun) {
  // With create false and no file, open returns a cache with no database; its writes succeed and
  // make no file.
  auto none = open(/*create=*/false);
  EXPECT_FALSE(none->present());
  EXPECT_FALSE(std::filesystem::exists(path));
  std::string err;
  EXPECT_TRUE(none->write({record("/d/a", 1)}, {}, 1, err));
  EXPECT_FALSE(std::filesystem::exists(path));

  open();
  struct stat st;
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
}

TEST_F(DigestCacheTest, RefusesAnotherProgramsDatabase) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr));
  sqlite3_close(db);
  // The 0600 mode passes the mode check, so the header check is what fails: its application id is
  // 0.
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  std::string err;
  EXPECT_FALSE(checkDigestCache(path, err));
  EXPECT_EQ("it is not a files cache of this program", err);
  EXPECT_EQ(nullptr, DigestCache::open(path, true, err));
  EXPECT_EQ("it is not a files cache of this program", err);
}

}  // namespace
