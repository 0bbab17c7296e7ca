/*
 * Exercises Catalog and CatalogSession against a fresh catalog file in a temporary folder for each
 * test. The fixture's run plays one session over a root, with start times a day apart, and treeOf
 * reads back the tree that a run saw. The cases cover rebuilding trees across changing nights and
 * a killed run, unchanged trees that add no version rows, slot tables spanning several blocks, two
 * roots side by side, root order in run rows, copies and their damage marks, stored paths, and the
 * pure functions chooseRun and rootHolding.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "catalog/catalog_session.h"
#include "tests/unit/test_support.h"

namespace {

// A tree as a run sees it: path below the root -> version.
using Tree = std::map<std::string, VersionEntry>;

// The digest is filled with one byte, so a content byte names a digest; run's copies fill theirs
// the same way, which makes them match the files.
VersionEntry file(uint8_t content, int64_t size = 10, uint32_t mode = 0644, int64_t mtime = 1) {
  VersionEntry e;
  e.digest.fill(content);
  e.size = size;
  e.mode = mode;
  e.modTime = {mtime, 0};
  return e;
}

VersionEntry directory(uint32_t mode = 0755, int64_t mtime = 1) {
  VersionEntry e;
  e.directory = true;
  e.mode = mode;
  e.modTime = {mtime, 0};
  return e;
}

class CatalogTest : public test_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The path is kept so that the permissions test can chmod the file.
    path = dir + "/home.db";
    std::string err;
    catalog = Catalog::open(path, true, err);
    ASSERT_NE(nullptr, catalog) << err;
  }

  // One run over `root` that meets `tree`, copying the contents in `copies`; killed (not
  // finished) when `finished` is false. Returns the run's id.
  int64_t run(const std::string& root, const Tree& tree, bool finished = true,
              const std::vector<std::pair<uint8_t, std::string>>& copies = {}) {
    // Each call bumps nights, so every run gets its own target folder and a start time one day
    // later.
    CatalogSession session(catalog, {root}, dir + "/night" + std::to_string(++nights));
    std::string err;
    EXPECT_TRUE(session.begin({1'700'000'000 + nights * 86'400, 0}, err)) << err;
    for (const auto& [p, e] : tree) session.met(root, p, e);
    for (const auto& [content, where] : copies) {
      Digest d;
      d.fill(content);
      session.copied(d, dir + "/" + where);
    }
    // The end is 60 seconds after the start.
    EXPECT_TRUE(session.finish(finished, {1'700'000'000 + nights * 86'400 + 60, 0}, err)) << err;
    std::vector<RunRow> all;
    EXPECT_TRUE(catalog->runs(all, err)) << err;
    // The last row that runs returns is taken as this run's id; 0 where the catalog has no run.
    return all.empty() ? 0 : all.back().id;
  }

  Tree treeOf(int64_t run, const std::string& root, const std::string& below = "") {
    std::vector<VersionRow> rows;
    std::string err;
    EXPECT_TRUE(catalog->treeOf(run, root, below, rows, err)) << err;
    Tree tree;
    for (const VersionRow& r : rows) {
      // A path returned twice fails the test rather than being silently merged.
      EXPECT_TRUE(tree.emplace(r.path, r.entry).second) << "twice: " << r.path;
    }
    return tree;
  }

  std::string path;
  std::shared_ptr<Catalog> catalog;
  int nights = 0;
};

TEST_F(CatalogTest, EveryRunGivesBackTheTreeItSaw) {
  const std::string root = "/home/me";
  // A month in small: edits in place, a rename, a renamed folder, a deletion, a content
  // that comes back, a run killed half way.
  std::vector<Tree> nights = {
      {{"", directory()}, {"docs", directory()}, {"docs/a.txt", file(1)},
       {"docs/b.txt", file(2)}, {"photo.jpg", file(3)}},
      {{"", directory()}, {"docs", directory(0700, 2)}, {"docs/a.txt", file(4, 11)},
       {"docs/b.txt", file(2)}, {"photo.jpg", file(3)}},
      {{"", directory()}, {"papers", directory(0700, 2)}, {"papers/a.txt", file(4, 11)},
       {"papers/c.txt", file(2)}, {"photo.jpg", file(3)}},
      {{"", directory()}, {"papers", directory(0700, 2)}, {"papers/a.txt", file(1)},
       {"photo.jpg", file(3, 10, 0600)}},
      {{"", directory()}, {"papers", directory(0700, 2)}, {"papers/a.txt", file(1)},
       {"photo.jpg", file(3, 10, 0600)}},
  };
  std::vector<int64_t> ids;
  for (const Tree& t : nights) ids.push_back(run(root, t));
  // A killed run meets half a changed tree and never ends.
  const int64_t killed = run(root, {{"", directory()}, {"new.txt", file(9)}}, false);
  for (size_t night = 0; night < nights.size(); ++night) {
    EXPECT_EQ(nights[night], treeOf(ids[night], root)) << "night " << night;
  }
  // The killed run holds what it met and what it had not yet found gone.
  const Tree partial = treeOf(killed, root);
  // The killed run's tree mixes what it met with versions from the last finished night that were
  // never closed.
  EXPECT_TRUE(partial.contains("new.txt"));
  EXPECT_TRUE(partial.contains("papers/a.txt"));
  // A run after it finishes, and the killed run's file is gone from that night on.
  const int64_t after = run(root, nights.back());
  EXPECT_EQ(nights.back(), treeOf(after, root));
  // A `below` that names a folder returns that folder and everything under it; one that names a
  // file returns just that file.
  EXPECT_EQ((Tree{{"papers", directory(0700, 2)}, {"papers/a.txt", file(1)}}),
            treeOf(ids[3], root, "papers"));
  EXPECT_EQ((Tree{{"papers/a.txt", file(1)}}), treeOf(ids[3], root, "papers/a.txt"));
  // The first night has no "papers", so this `below` matches nothing.
  EXPECT_EQ(Tree{}, treeOf(ids[0], root, "pap"));
}

TEST_F(CatalogTest, AnUnchangedTreeAddsOnlyItsRun) {
  Tree tree = {{"", directory()}};
  // With the root, that makes 201 paths.
  for (int i = 0; i < 200; ++i) tree["f" + std::to_string(i)] = file(static_cast<uint8_t>(i));
  run("/r", tree);
  std::vector<VersionRow> before;
  std::string err;
  ASSERT_TRUE(catalog->versionsOf("/r", "", before, err)) << err;
  for (int night = 0; night < 5; ++night) run("/r", tree);
  std::vector<VersionRow> after;
  ASSERT_TRUE(catalog->versionsOf("/r", "", after, err)) << err;
  // Five unchanged nights add no version rows: every path is met with its loaded entry and only
  // marked met.
  EXPECT_EQ(before.size(), after.size());
  EXPECT_EQ(201u, after.size());
}

TEST_F(CatalogTest, ATreeOfSeveralBlocksOfSlotsIsFoundAgainPathByPath) {
  // More paths than one block of a run's slots holds, twice over.
  Tree tree = {{"", directory()}};
  for (int i = 0; i < 9'000; ++i) {
    // There are 9000 files plus the root, which is more than two blocks of 4096 slots. The folders
    // d0 to d29 are not themselves in the tree.
    tree["d" + std::to_string(i % 30) + "/f" + std::to_string(i)] = file(static_cast<uint8_t>(i));
  }
  run("/r", tree);
  // The second run loads 9001 slots into a 32768-place index and must find each path again.
  run("/r", tree);
  // 8990 % 30 is 20 and 100 % 30 is 10, so both keys exist in the tree.
  tree["d20/f8990"] = file(1, 11);
  tree.erase("d10/f100");
  const int64_t last = run("/r", tree);
  std::vector<VersionRow> rows;
  std::string err;
  ASSERT_TRUE(catalog->versionsOf("/r", "", rows, err)) << err;
  // 9001 loaded versions plus the new state of d20/f8990.
  EXPECT_EQ(9'002u, rows.size());  // the root, 9,000 files, the new state of one of them
  size_t closed = 0;
  for (const VersionRow& r : rows) closed += r.lastRun ? 1 : 0;
  // The two closed versions are the old d20/f8990 and the removed d10/f100.
  EXPECT_EQ(2u, closed);
  EXPECT_EQ(tree, treeOf(last, "/r"));
}

TEST_F(CatalogTest, RunsOverTwoRootsLeaveEachOthersVersionsAlone) {
  // With more than one root in the catalog, a run reads its versions through the path index.
  const Tree a = {{"", directory()}, {"x", file(1)}, {"y", file(2)}};
  const Tree b = {{"", directory()}, {"x", file(3)}, {"z", file(4)}};
  const Tree changed = {{"", directory()}, {"x", file(5)}};
  const int64_t firstA = run("/a", a);
  const int64_t firstB = run("/b", b);
  const int64_t againA = run("/a", a);
  const int64_t changedA = run("/a", changed);
  std::vector<VersionRow> rowsA, rowsB;
  std::string err;
  ASSERT_TRUE(catalog->versionsOf("/a", "", rowsA, err)) << err;
  ASSERT_TRUE(catalog->versionsOf("/b", "", rowsB, err)) << err;
  // "x" has two versions because its content changed in the last /a run, and "y" is closed in that
  // run; the /b runs in between do not affect /a.
  EXPECT_EQ(4u, rowsA.size());  // "", x twice, y
  ASSERT_EQ(3u, rowsB.size());
  for (const VersionRow& r : rowsB) EXPECT_FALSE(r.lastRun) << r.path;
  EXPECT_EQ(a, treeOf(firstA, "/a"));
  EXPECT_EQ(a, treeOf(againA, "/a"));
  EXPECT_EQ(changed, treeOf(changedA, "/a"));
  EXPECT_EQ(b, treeOf(firstB, "/b"));
  // One more unchanged /b run adds no rows, which the count below checks.
  EXPECT_EQ(b, treeOf(run("/b", b), "/b"));
  rowsB.clear();
  ASSERT_TRUE(catalog->versionsOf("/b", "", rowsB, err)) << err;
  EXPECT_EQ(3u, rowsB.size());
}

TEST_F(CatalogTest, RunsComeWithTheirRootsInByteOrder) {
  std::string err;
  const auto runOver = [&](const std::vector<std::string>& roots) {
    CatalogSession session(catalog, roots, dir + "/night");
    ASSERT_TRUE(session.begin({1'700'000'000, 0}, err)) << err;
    ASSERT_TRUE(session.finish(true, {1'700'000'060, 0}, err)) << err;
  };
  runOver({"/b"});
  // A run with no roots still gets a row, with an empty root list.
  runOver({});
  runOver({"/c", "/a", "/b"});
  runOver({"/a"});
  std::vector<RunRow> all;
  ASSERT_TRUE(catalog->runs(all, err)) << err;
  ASSERT_EQ(4u, all.size());
  EXPECT_EQ(std::vector<std::string>{"/b"}, all[0].roots);
  EXPECT_EQ(std::vector<std::string>{}, all[1].roots);
  // The roots are stored sorted, whatever order the session was given them in.
  EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/c"}), all[2].roots);
  EXPECT_EQ(std::vector<std::string>{"/a"}, all[3].roots);
}

TEST_F(CatalogTest, AContentWithSeveralIntactCopiesIsListedOnce) {
  // Content 1 has two copies from the first night and one from the second, yet it appears once
  // among the intact digests.
  run("/r", {{"a", file(1)}, {"b", file(1)}, {"c", file(2)}}, true,
      {{1, "night1/a"}, {1, "night1/b"}, {2, "night1/c"}});
  run("/r", {{"a", file(1)}}, true, {{1, "night2/a"}});
  std::vector<Digest> intact;
  std::string err;
  ASSERT_TRUE(catalog->intactDigests(intact, err)) << err;
  Digest one, two;
  one.fill(1);
  two.fill(2);
  // The digests come back sorted, with no repeats.
  EXPECT_EQ((std::vector<Digest>{one, two}), intact);
}

TEST_F(CatalogTest, VersionsListEachStateWithTheRunsThatSawIt) {
  const int64_t first = run("/r", {{"a", file(1)}});
  const int64_t second = run("/r", {{"a", file(2)}});
  // Going back to content 1 adds a third row instead of reopening the first one.
  const int64_t third = run("/r", {{"a", file(1)}});
  const int64_t fourth = run("/r", {});
  std::vector<VersionRow> rows;
  std::string err;
  ASSERT_TRUE(catalog->versionsOf("/r", "a", rows, err)) << err;
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(file(1), rows[0].entry);
  EXPECT_EQ(first, rows[0].firstRun);
  EXPECT_EQ(first, *rows[0].lastRun);
  EXPECT_EQ(file(2), rows[1].entry);
  EXPECT_EQ(second, rows[1].firstRun);
  EXPECT_EQ(third, rows[2].firstRun);
  // The last version stays current through the third run; the fourth, which did not meet "a",
  // closes it at the run before itself.
  EXPECT_EQ(fourth - 1, *rows[2].lastRun);  // gone on the fourth night
  EXPECT_EQ(Tree{}, treeOf(fourth, "/r"));
}

TEST_F(CatalogTest, CopiesAreKeptRelativeToTheCatalogAndLoseTheirCountWhenDamaged) {
  run("/r", {{"a", file(1)}, {"b", file(2)}}, true, {{1, "night1/a"}, {2, "night1/b"}});
  run("/r", {{"a", file(1)}}, true, {{1, "night2/a"}});
  std::vector<CopyRow> copies;
  std::string err;
  Digest one;
  one.fill(1);
  ASSERT_TRUE(catalog->copiesOf(one, copies, err)) << err;
  ASSERT_EQ(2u, copies.size());
  // Copies are stored relative to the catalog's folder, and absolutePathOf turns them back into
  // the file's full path.
  EXPECT_EQ("night2/a", copies[0].path);  // the newest first
  EXPECT_EQ(dir + "/night1/a", absolutePathOf(catalog->folder(), copies[1].path));

  ASSERT_TRUE(catalog->markCopy(one, "night2/a", CopyDamage::damaged, {5, 0}, err)) << err;
  copies.clear();
  ASSERT_TRUE(catalog->copiesOf(one, copies, err)) << err;
  // The damaged copy drops behind the intact one, even though it is newer.
  EXPECT_EQ("night1/a", copies[0].path);  // the intact one first
  std::vector<Digest> intact;
  ASSERT_TRUE(catalog->intactDigests(intact, err)) << err;
  // Content 1 still has an intact copy from the first night, and content 2 has its own, so both
  // stay listed.
  EXPECT_EQ(2u, intact.size());
  EXPECT_TRUE(std::is_sorted(intact.begin(), intact.end()));
  ASSERT_TRUE(catalog->markCopy(one, "night1/a", CopyDamage::missing, {5, 0}, err)) << err;
  intact.clear();
  ASSERT_TRUE(catalog->intactDigests(intact, err)) << err;
  EXPECT_EQ(1u, intact.size());
  // With both of its copies marked, content 1 no longer counts as intact.
  EXPECT_FALSE(std::binary_search(intact.begin(), intact.end(), one));

  // Copied again, the content keeps only its new copy: a later check finds nothing lost.
  run("/r", {{"a", file(1)}}, true, {{1, "night3/a"}});
  copies.clear();
  ASSERT_TRUE(catalog->copiesOf(one, copies, err)) << err;
  // The new copy replaces the two marked ones, so only the intact copy from the third night
  // remains.
  ASSERT_EQ(1u, copies.size());
  EXPECT_EQ("night3/a", copies[0].path);
  EXPECT_EQ(CopyDamage::intact, copies[0].damage);
}

TEST(StoredPath, IsRelativeBelowTheCatalogsFolderOnly) {
  struct Case {
    const char* folder;
    const char* path;
    const char* stored;
  };
  // Cases: a path inside the folder becomes relative; the folder itself becomes "."; "/mnt/bb"
  // only shares a prefix, so it stays absolute; under "/" everything is relative; a path outside
  // the folder stays absolute. Each case must also map back.
  const Case cases[] = {{"/mnt/b", "/mnt/b/2026/x", "2026/x"}, {"/mnt/b", "/mnt/b", "."},
                        {"/mnt/b", "/mnt/bb/x", "/mnt/bb/x"}, {"/", "/x/y", "x/y"},
                        {"/mnt/b", "/other", "/other"}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.stored, storedPathOf(c.folder, c.path)) << c.path;
    EXPECT_EQ(c.path, absolutePathOf(c.folder, c.stored)) << c.path;
  }
}

TEST(ChooseRun, TakesTheLastFinishedRunOverTheRootBeforeTheTime) {
  // Run 3 covers both roots; run 4 is unfinished and has no end time.
  const std::vector<RunRow> runs = {
      {1, {100, 0}, Timestamp{110, 0}, true, "n1", {"/a"}},
      {2, {200, 0}, Timestamp{210, 0}, true, "n2", {"/b"}},
      {3, {300, 0}, Timestamp{310, 0}, true, "n3", {"/a", "/b"}},
      {4, {400, 0}, std::nullopt, false, "n4", {"/a"}},
  };
  struct Case {
    const char* root;
    std::optional<Timestamp> before;
    std::optional<int64_t> named;
    int64_t want;  // 0: none
  };
  // Traces: "/a" with no limit gives 3, because 4 is unfinished. Before 300 gives 1, because 3
  // started at exactly 300. "/b" before 250 gives 2. Before 100 finds nothing. Naming 4 takes it
  // though it is unfinished, but not for "/b", which 4 does not cover. "/c" is covered by no run.
  const Case cases[] = {
      {"/a", std::nullopt, std::nullopt, 3}, {"/a", Timestamp{300, 0}, std::nullopt, 1},
      {"/b", Timestamp{250, 0}, std::nullopt, 2}, {"/a", Timestamp{100, 0}, std::nullopt, 0},
      {"/a", std::nullopt, 4, 4},  {"/b", std::nullopt, 4, 0}, {"/c", std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const std::optional<RunRow> got = chooseRun(runs, c.root, c.before, c.named);
    EXPECT_EQ(c.want, got ? got->id : 0) << c.root;
  }
}

TEST(RootHolding, FindsTheInnermostRootAtOrAboveTheFolder) {
  // The roots are unsorted, so the longest match must win by length rather than by position.
  const std::vector<RunRow> runs = {{1, {}, {}, true, "t", {"/home", "/home/me/mail", "/"}}};
  struct Case {
    const char* dir;
    const char* root;
    const char* below;
  };
  const Case cases[] = {{"/home", "/home", ""},
                        {"/home/me/docs", "/home", "me/docs"},
                        {"/home/me/mail/x", "/home/me/mail", "x"},
                        {"/etc", "/", "etc"},
                        {"/homeward", "/", "homeward"}};
  for (const Case& c : cases) {
    std::string root, below;
    ASSERT_TRUE(rootHolding(runs, c.dir, root, below)) << c.dir;
    EXPECT_EQ(c.root, root) << c.dir;
    EXPECT_EQ(c.below, below) << c.dir;
  }
  std::string root, below;
  // With no "/" root, nothing holds "/etc".
  EXPECT_FALSE(rootHolding({{1, {}, {}, true, "t", {"/home"}}}, "/etc", root, below));
}

TEST_F(CatalogTest, IsRefusedWhenOthersMayReadIt) {
  catalog.reset();
  // Files made in the fixture are expected to open, so 0644 alone is what makes open refuse here,
  // with this exact message.
  ASSERT_EQ(0, chmod(path.c_str(), 0644));
  std::string err;
  EXPECT_EQ(nullptr, Catalog::open(path, true, err));
  EXPECT_EQ("it has mode 0644, and a catalog must be readable and writable by its owner only (0600)", err);
}

}  // namespace
