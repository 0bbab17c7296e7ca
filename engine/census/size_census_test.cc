#include "engine/census/size_census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

TEST(SizeCensus, UniqueSizesAndPairs) {
  SizeCensus census;
  const std::pair<int64_t, const char*> visits[] = {
      {0, "e1"}, {0, "e2"}, {5, "five"}, {7, "a"}, {7, "b"}, {7, "c"}, {9, "same"}, {9, "same"},
      {1 << 20, "big"}};
  for (const auto& [size, path] : visits) census.add(size, path);
  struct Case {
    int64_t size;
    const char* path;
    bool unique;
    const char* twin;  // null: none
  };
  const Case cases[] = {
      {0, "e1", false, nullptr},    // size 0 is no proof of emptiness: never paired, each read
      {0, "e2", false, nullptr},
      {0, "e3", false, nullptr},
      {5, "five", true, nullptr},   // one file
      {7, "a", false, nullptr},     // three files: no pair, hashed
      {7, "c", false, nullptr},
      {9, "same", false, "same"},   // one file met by two commands: compared, it is refused
      {1 << 20, "big", true, nullptr},
      {6, "x", false, nullptr},     // never counted: a file that appeared later is hashed
      {-1, "x", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.unique, census.unique(c.size)) << c.size << " " << c.path;
    const char* twin = census.twin(c.size, c.path);
    EXPECT_EQ(c.twin != nullptr, twin != nullptr) << c.size << " " << c.path;
    if (c.twin != nullptr && twin != nullptr) {
      EXPECT_STREQ(c.twin, twin);
    }
  }
  EXPECT_EQ(5u, census.sizes());
  // Keys differ by size, and another run draws others.
  EXPECT_NE(census.pairKey(0), census.pairKey(9));
  EXPECT_EQ(census.pairKey(9), census.pairKey(9));
  EXPECT_NE(SizeCensus().pairKey(9), census.pairKey(9));
  census.withoutPairs();
  EXPECT_EQ(nullptr, census.twin(0, "e1"));
  EXPECT_TRUE(census.unique(5));
}

// A pair's file learns the version in which the count read the other one, where it had
// settled by then: a comparison leaves its verdict for that version, so a version given for the
// wrong file would let that file take a verdict about another's bytes. Visits of sizes that
// compacting drops lie between them, and some files were read unsettled or not at all.
TEST(SizeCensus, APairTellsTheSettledStateInWhichTheCountReadTheOtherFile) {
  SizeCensus census;
  std::map<std::string, FileVersion> states;
  uint64_t inode = 100;
  // A visit of `path`; read: its head hashes to `head` and its version is recorded.
  const auto visit = [&](int64_t size, const std::string& path, bool read, uint64_t head,
                         bool settledThen) {
    census.add(size, path, read ? &head : nullptr, settledThen);
    if (!read) return;
    const FileVersion id{7, ++inode, size, Timestamp{1000 + static_cast<int64_t>(inode), 5}};
    census.opened(id, head, settledThen);
    states[path] = id;
  };
  visit(5, "lone", true, 1, true);
  visit(10, "p1", true, 1, true);
  visit(30, "g1", true, 9, true);
  visit(6, "alone", true, 1, true);
  visit(20, "u1", true, 1, false);
  visit(30, "g3", true, 8, true);
  visit(10, "p2", true, 2, true);
  visit(40, "n1", false, 0, false);
  visit(20, "u2", true, 1, false);
  visit(30, "g2", true, 9, true);
  visit(40, "n2", true, 3, true);
  census.compact();
  struct Case {
    int64_t size;
    std::optional<uint64_t> head;  // asked of the files of the size split by heads
    const char* path;
    const char* twin;
    const char* version;  // whose version is given; null: none
  };
  const Case cases[] = {
      {10, {}, "p1", "p2", "p2"},    {10, {}, "p2", "p1", "p1"},
      {20, {}, "u1", "u2", nullptr},  // read before it had settled
      {20, {}, "u2", "u1", nullptr},  {40, {}, "n2", "n1", nullptr},  // never read
      {40, {}, "n1", "n2", "n2"},    {30, 9, "g1", "g2", "g2"},
      {30, 9, "g2", "g1", "g1"},
  };
  for (const Case& c : cases) {
    const SizeCensus::Outlook o = c.head ? census.outlook(c.size, *c.head, c.path)
                                         : census.outlook(c.size, c.path);
    ASSERT_NE(nullptr, o.twin) << c.path;
    EXPECT_STREQ(c.twin, o.twin) << c.path;
    if (c.version == nullptr) {
      EXPECT_FALSE(o.twinVersion) << c.path;
    } else if (!o.twinVersion) {
      ADD_FAILURE() << c.path << ": no state";
    } else {
      EXPECT_EQ(states[c.version], *o.twinVersion) << c.path;
    }
  }
  EXPECT_EQ(nullptr, census.outlook(30, 8, "g3").twin);
}

// A file is left unread only in the very version in which the count read it: one that differs
// in device, inode, size or change time by a nanosecond is read again, and so is one whose
// change time the census cannot keep exactly.
TEST(SizeCensus, ForeseesOnlyTheVeryStateInWhichTheCountReadAFile) {
  SizeCensus census;
  std::vector<FileVersion> read;
  uint64_t inode = 1;
  const uint64_t head = 3;
  const auto count = [&](const FileVersion& id) {
    census.add(id.size, "f" + std::to_string(id.inode), &head, true);
    census.opened(id, head, true);
  };
  for (const uint64_t device : {uint64_t{7}, uint64_t{1} << 40}) {
    for (const Timestamp t : {Timestamp{1700000000, 999999999}, Timestamp{-5, 1}, Timestamp{}}) {
      ++inode;
      read.push_back({device, inode, static_cast<int64_t>(inode), t});  // every size unique
      count(read.back());
    }
  }
  const FileVersion far{7, 99, 99, Timestamp{INT64_MAX / 2, 0}};
  count(far);
  census.compact();
  for (const FileVersion& id : read) {
    EXPECT_EQ(Foresight::noTwin, census.foresee(id).kind) << id.inode;
    FileVersion other = id;
    other.device = 8;
    EXPECT_EQ(Foresight::unknown, census.foresee(other).kind) << id.inode;
    other = id;
    ++other.inode;
    EXPECT_EQ(Foresight::unknown, census.foresee(other).kind) << id.inode;
    other = id;
    other.size = 99;
    EXPECT_EQ(Foresight::unknown, census.foresee(other).kind) << id.inode;
    for (const int64_t step : {-1, 1}) {
      other = id;
      other.changeTime.nsec += step;
      EXPECT_EQ(Foresight::unknown, census.foresee(other).kind) << id.inode << " " << step;
    }
  }
  EXPECT_EQ(Foresight::unknown, census.foresee(far).kind);
}

}  // namespace
