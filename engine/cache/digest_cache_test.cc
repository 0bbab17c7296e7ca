#include "engine/cache/digest_cache.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <thread>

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

// Runs `sql` on the database at `path`, which must give one integer; -1 on failure.
int64_t queryInteger(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int64_t out = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    out = sqlite3_column_int64(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

CacheRecord record(std::string path, uint8_t digestByte) {
  CacheRecord r;
  r.path = std::move(path);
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
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  std::string err;
  EXPECT_FALSE(checkDigestCache(path, err));
  EXPECT_EQ("it is not a files cache of this program", err);
  EXPECT_EQ(nullptr, DigestCache::open(path, true, err));
  EXPECT_EQ("it is not a files cache of this program", err);
}

// Connections that open one new cache at the same moment all succeed: one that finds the
// table being made waits for it and then uses it, and the table is made once.
TEST_F(DigestCacheTest, OpensOfOneNewCacheAtOnceAllSucceed) {
  constexpr int rounds = 100, opens = 4;
  for (int round = 0; round < rounds; ++round) {
    const std::string fresh = dir + "/c" + std::to_string(round) + ".db";
    std::barrier start(opens);
    std::string errs[opens];
    bool opened[opens] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < opens; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        opened[i] = DigestCache::open(fresh, /*create=*/true, errs[i]) != nullptr;
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < opens; ++i) {
      EXPECT_TRUE(opened[i]) << "round " << round << ", open " << i << ": " << errs[i];
    }
    // The table and its index, once.
    EXPECT_EQ(2, queryInteger(fresh, "SELECT count(*) FROM sqlite_schema")) << round;
    EXPECT_EQ(2, queryInteger(fresh, "PRAGMA user_version")) << round;
  }
}

// A cache of version 1, which had no file system in its rows, is emptied and given the table
// of version 2 when it is opened.
TEST_F(DigestCacheTest, ACacheOfVersionOneIsEmptiedAndUpgraded) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db,
                         "CREATE TABLE files(path BLOB PRIMARY KEY, device INTEGER NOT NULL,"
                         " inode INTEGER NOT NULL, size INTEGER NOT NULL,"
                         " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
                         " digest BLOB NOT NULL, last_seen INTEGER NOT NULL) WITHOUT ROWID;"
                         "CREATE INDEX files_by_last_seen ON files(last_seen);"
                         "INSERT INTO files VALUES(CAST('/d/a' AS BLOB), 7, 8, 9, 10, 11,"
                         " zeroblob(32), 1800000000);"
                         "PRAGMA application_id = 1417106275; PRAGMA user_version = 1;",
                         nullptr, nullptr, nullptr));
  sqlite3_close(db);
  ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
  ASSERT_EQ(1, queryInteger(path, "SELECT count(*) FROM files"));

  auto cache = open();
  ASSERT_NE(nullptr, cache);
  EXPECT_EQ(0u, load(*cache, {"/"}).size());
  EXPECT_EQ(2, queryInteger(path, "PRAGMA user_version"));
  EXPECT_EQ(0, queryInteger(path, "SELECT count(*) FROM files"));
  // The new table takes rows with their file system.
  std::string err;
  ASSERT_TRUE(cache->write({record("/d/a", 1)}, {}, 1'800'000'000, err)) << err;
  EXPECT_EQ(1u, load(*cache, {"/d"}).size());
}

// The cache is checked again where it is opened: one given to another user, or whose folder
// was opened to all, after the validation pass had found it good is refused there.
TEST_F(DigestCacheTest, ACacheChangedHandsAfterItsCheckIsRefusedWhereItIsOpened) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    std::string folder;
    bool giveAway;  // the file given to user 65534, or else its folder opened to all
    std::string want;
  };
  const Case cases[] = {
      {dir + "/given", true, "it belongs to user 65534, not to user 0 who runs this program"},
      {dir + "/open", false, "its folder " + dir + "/open may be written by other users"},
  };
  for (const Case& c : cases) {
    const std::string file = c.folder + "/c.db";
    ASSERT_EQ(0, ::mkdir(c.folder.c_str(), 0755));
    std::string err;
    ASSERT_NE(nullptr, DigestCache::open(file, /*create=*/true, err)) << err;
    ASSERT_TRUE(checkDigestCache(file, err)) << err;
    if (c.giveAway) {
      ASSERT_EQ(0, ::chown(file.c_str(), 65534, 65534));
    } else {
      ASSERT_EQ(0, ::chmod(c.folder.c_str(), 0777));
    }
    err.clear();
    EXPECT_EQ(nullptr, DigestCache::open(file, /*create=*/true, err)) << c.folder;
    EXPECT_EQ(c.want, err) << c.folder;
  }
}

}  // namespace
