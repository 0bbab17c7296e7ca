#include "engine/walk/count_walk.h"

#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/census/size_census.h"
#include "engine/read/head_hash.h"
#include "engine/resolve/resolve_file.h"
#include "engine/walk/walk.h"
#include "tests/unit/test_support.h"

namespace {

using ::testing::ElementsAreArray;
using Paths = std::vector<std::string>;

// Pair keys must never reach a state file or a copy's record: only a script of scans and
// cleanups may leave files unread or stand for their bytes by keys.
TEST(DigestNeeds, OnlyScriptsWithoutStateFilesOrCopiesMayLeaveFilesUnread) {
  DigestNeeds none;
  EXPECT_FALSE(none.mayLeaveUniqueSizesUnread()) << "no directory command, nothing to count";
  DigestNeeds scans;
  scans.directoryCommand({"A"}, false, false, false);
  scans.directoryCommand({"B", "C"}, false, true, true);
  EXPECT_TRUE(scans.mayLeaveUniqueSizesUnread());
  EXPECT_EQ((std::vector<std::string>{"B", "C"}), scans.cleanedRoots);
  EXPECT_FALSE(scans.moves) << "a dry run moves nothing";
  DigestNeeds copies = scans;
  copies.directoryCommand({"D"}, true, false, false);
  EXPECT_FALSE(copies.mayLeaveUniqueSizesUnread());
  DigestNeeds saves = scans;
  saves.stateFileCommand();
  EXPECT_FALSE(saves.mayLeaveUniqueSizesUnread());
  scans.directoryCommand({"E"}, false, true, false);
  EXPECT_TRUE(scans.moves);
}

// The census as the directory commands of a run share it.
std::shared_ptr<const RunCensus> counted(std::shared_ptr<const SizeCensus> census) {
  auto run = std::make_shared<RunCensus>();
  run->census = std::move(census);
  return run;
}

class CensusTest : public test_support::TempDirTest {
 protected:
  void write(const std::string& rel, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << contents;
  }

  // What fileWalker delivers (paths in order) with `census`. What it prints is captured
  // into `printed`, or with none expected to be nothing; `printed` null and `capture`
  // false leave the output alone.
  Paths walk(const Paths& roots, std::shared_ptr<const SizeCensus> census,
             Paths* printed = nullptr, int threads = 1, bool capture = true) {
    Settings settings;
    settings.threads = threads;
    Stats stats;
    Paths got;
    if (!capture) {
      fileWalker(
          roots, settings, [&](FileAndDir f) { got.push_back(f.file.path); }, stats,
          counted(std::move(census)));
      return got;
    }
    ::testing::internal::CaptureStdout();
    fileWalker(
        roots, settings, [&](FileAndDir f) { got.push_back(f.file.path); }, stats,
        counted(std::move(census)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (printed != nullptr) {
      printed->clear();
      size_t start = 0;
      for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        printed->push_back(out.substr(start, nl - start));
      }
    } else {
      EXPECT_EQ("", out);
    }
    return got;
  }
};

// The count follows the walk's own rules: a file under overlapping roots of one command
// counts once, a file met by two commands twice, a symbolic link never.
TEST_F(CensusTest, CountsEachFileOncePerCommandThatVisitsIt) {
  write("A/one", "1");
  write("A/sub/two", "22");
  write("A/sub/same-size", "xx");
  write("B/three", "333");
  ASSERT_EQ(0, symlink(at("A/one").c_str(), at("B/link-to-one").c_str()));
  ASSERT_EQ(0, symlink(at("A").c_str(), at("B/link-to-A").c_str()));
  struct Case {
    std::vector<Paths> commands;
    std::vector<int64_t> unique;  // of the sizes 1, 2, 3
  };
  const Case cases[] = {
      {{{at("A")}}, {1}},
      {{{at("A"), at("A")}}, {1}},
      {{{at("A"), at("A/sub")}}, {1}},
      {{{at("A/sub"), at("A")}}, {1}},
      {{{at("A")}, {at("A")}}, {}},             // met twice: nothing unique
      {{{at("A")}, {at("A/sub")}}, {1}},
      {{{at("A"), at("B")}}, {1, 3}},           // the links in B count nothing
      {{{at("B")}}, {3}},
      {{{at("B/link-to-A")}}, {}},              // a root that is a link is not walked
      {{{at("A/one")}, {at("B")}}, {1, 3}},     // a root that is a file
      {{{at("missing")}, {at("B")}}, {3}},
  };
  for (const Case& c : cases) {
    const auto census = countSizes(c.commands);
    std::vector<int64_t> unique;
    for (int64_t size : {1, 2, 3}) {
      if (census->unique(size)) unique.push_back(size);
    }
    EXPECT_EQ(c.unique, unique) << ::testing::PrintToString(c.commands);
  }
}

// With a census, files of a size counted once are not delivered, nor are the two files of
// a size counted twice when their bytes differ; two equal ones are delivered with the same
// key. Of a size counted more than twice, files whose head no other file of the
// size has are not delivered, two with the same head are compared, and more than
// two are hashed. A file whose size changed since the count to one the count never saw is
// hashed as before.
TEST_F(CensusTest, TheWalkLeavesOutFilesThatCanHaveNoTwin) {
  const std::string big(3 * headSize, 'b');  // three files: equal heads, two equal
  write("R/a-unique", "1");
  write("R/b-pair", "22");
  write("R/c-pair", "yy");
  write("R/d/empty1", "");
  write("R/d/empty2", "");
  write("R/e-grows", "4444");
  write("R/f-unique", "55555");
  write("R/g1", "ggg");        // size 3, four files: g1 and g2 share their heads,
  write("R/g2", "ggg");
  write("R/g3", "hhh");        // g3 and g4 are alone with theirs
  write("R/g4", "iii");
  write("R/h-twin", "twin-content");
  write("S/h-twin", "twin-content");
  write("S/k1", big + "x");
  write("S/k2", big + "x");
  write("S/k3", big + "y");    // differs after the head: the three are hashed
  write("S/t1", "tri");
  write("S/t2", "tri");
  write("S/t3", "tri");        // ... and so are three equal files
  const Paths roots = {at("R"), at("S")};
  const auto census = countSizes({roots});
  write("R/e-grows", "4444444");  // now 7 bytes, a size the count never met
  Settings settings;
  settings.threads = 1;
  Stats stats;
  std::vector<FileAndDir> got;
  fileWalker(
      roots, settings, [&](FileAndDir f) { got.push_back(std::move(f)); }, stats, counted(census));
  std::map<std::string, Digest> digests;
  Paths paths;
  for (const FileAndDir& f : got) {
    paths.push_back(f.file.path.substr(dir.size() + 1));
    digests[f.file.path.substr(dir.size() + 1)] = f.file.key;
  }
  EXPECT_THAT(paths, ElementsAreArray({"R/d/empty1", "R/d/empty2", "R/e-grows", "R/g1", "R/g2",
                                       "R/h-twin", "S/h-twin", "S/k1", "S/k2", "S/k3", "S/t1",
                                       "S/t2", "S/t3"}));
  // Pairs share a key that no digest has; the others carry their SHA-256 digests.
  std::vector<FileAndDir> all;
  fileWalker(roots, settings, [&](FileAndDir f) { all.push_back(std::move(f)); }, stats);
  std::map<std::string, Digest> sha;
  for (const FileAndDir& f : all) sha[f.file.path.substr(dir.size() + 1)] = f.file.key;
  ASSERT_EQ(19u, sha.size());
  // Files of size 0 are hashed: a file of the proc file system reports that size too.
  EXPECT_EQ(sha["R/d/empty1"], digests["R/d/empty1"]);
  EXPECT_EQ(sha["R/d/empty2"], digests["R/d/empty2"]);
  EXPECT_EQ(census->pairKey(12), digests["R/h-twin"]);
  EXPECT_EQ(census->pairKey(12), digests["S/h-twin"]);
  EXPECT_EQ(digests["R/g1"], digests["R/g2"]);
  EXPECT_NE(sha["R/g1"], digests["R/g1"]);
  EXPECT_NE(census->pairKey(3), digests["R/g1"]);
  for (const char* hashed : {"R/e-grows", "S/k1", "S/k2", "S/k3", "S/t1", "S/t2", "S/t3"}) {
    EXPECT_EQ(sha[hashed], digests[hashed]) << hashed;
  }
  EXPECT_EQ(digests["S/k1"], digests["S/k2"]);
  EXPECT_NE(digests["S/k1"], digests["S/k3"]);
}

// A pair whose other file has gone, or no longer has the size, is hashed as usual.
TEST_F(CensusTest, APairWhoseOtherFileChangedIsHashed) {
  write("R/a", "same");
  write("R/b", "same");
  write("R/c", "diff12");
  write("R/d", "DIFF12");
  const auto census = countSizes({{at("R")}});
  ASSERT_EQ(0, unlink(at("R/b").c_str()));
  write("R/d", "much longer");
  Settings settings;
  settings.threads = 1;
  Stats stats;
  std::vector<FileAndDir> got;
  fileWalker(
      {at("R")}, settings, [&](FileAndDir f) { got.push_back(std::move(f)); }, stats,
      counted(census));
  std::vector<FileAndDir> all;
  fileWalker({at("R")}, settings, [&](FileAndDir f) { all.push_back(std::move(f)); }, stats);
  ASSERT_EQ(3u, got.size());
  ASSERT_EQ(3u, all.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(all[i].file.path, got[i].file.path);
    EXPECT_EQ(all[i].file.key, got[i].file.key) << got[i].file.path;
  }
}

// What one visit found out about another file (a pair's comparison, a group's anchor)
// stands for that file's own visit only while the file is as it was then. The files are
// left to settle first, as what was found of a file that has just changed is not kept.
// Where the count saw a file of the group still changing (a new one written after the
// others settled), the anchor is the first one hashed; otherwise, the first one met stands
// for its bytes with a key of its own, so that once it has changed, a file with the bytes
// it had is the copy of nothing.
TEST_F(CensusTest, AFileChangedSinceAnotherVisitReadItIsReadAgain) {
  const std::string head(4096, 'h');
  for (const std::string side : {"steady/", "changing/"}) {
    write(side + "A/pair", "pair-same");
    write(side + "A/kept", "kept-the-same");
    write(side + "A/first", head + "one");
    write(side + "B/pair", "pair-same");  // changed after A's walk compared it
    write(side + "B/kept", "kept-the-same");  // left alone
    write(side + "B/x", head + "two");    // becomes what A/first is after A's walk
    write(side + "B/y", head + "one");
  }
  ::sleep(3);
  write("changing/B/z", head + "one");
  for (const std::string side : {"steady/", "changing/"}) {
    const auto census = countSizes({{at(side + "A")}, {at(side + "B")}});
    Settings settings;
    settings.threads = 1;
    Stats stats;
    std::map<std::string, Digest> digests;
    const auto walk = [&](const std::string& root) {
      fileWalker(
          {root}, settings, [&](FileAndDir f) { digests[f.file.path] = f.file.key; }, stats,
          counted(census));
    };
    walk(at(side + "A"));
    ASSERT_EQ(3u, digests.size()) << side;
    write(side + "B/pair", "pair-diff");
    write(side + "A/first", head + "two");
    walk(at(side + "B"));
    const auto digestOf = [&](const std::string& rel) {
      EXPECT_EQ(1u, digests.count(at(side + rel))) << side << rel;
      return digests[at(side + rel)];
    };
    EXPECT_EQ(0u, digests.count(at(side + "B/pair"))) << side << "compared before it changed";
    EXPECT_EQ(digestOf("A/kept"), digestOf("B/kept")) << side;
    EXPECT_NE(digestOf("B/x"), digestOf("B/y")) << side << "the anchor has changed";
    ReadScratch scratch;
    Digest own{};
    std::string err;
    ASSERT_TRUE(hashFile(at(side + "B/y"), stats, scratch, own, err)) << err;
    EXPECT_EQ(own, digestOf("B/y")) << side;
    if (side == "steady/") {
      EXPECT_NE(digestOf("A/first"), digestOf("B/y"));
    } else {
      EXPECT_EQ(digestOf("A/first"), digestOf("B/y"));
      EXPECT_EQ(digestOf("B/z"), digestOf("B/y"));
    }
  }
}

// Groups of one size and head, each with two contents that differ only after the
// head, met by two workers once the files have settled: whichever file of a group
// becomes its anchor, equal files share a digest and different ones never do.
TEST_F(CensusTest, TwoWorkersTellApartTheContentsOfEachGroup) {
  constexpr int groups = 60;
  for (int g = 0; g < groups; ++g) {
    const std::string head(4096, static_cast<char>('A' + g % 26));
    const std::string tag = std::to_string(g / 26);
    for (int copy = 0; copy < 4; ++copy) {
      // Copies 0 and 2 hold one content, 1 and 3 the other, in different directories.
      write("d" + std::to_string(copy) + "/g" + std::to_string(g),
            head + tag + (copy % 2 == 0 ? "-one" : "-two"));
    }
  }
  ::sleep(3);
  const auto census = countSizes({{dir}});
  Settings settings;
  settings.threads = 2;
  Stats stats;
  std::map<std::string, Digest> digests;
  fileWalker(
      {dir}, settings, [&](FileAndDir f) { digests[f.file.path] = f.file.key; }, stats,
      counted(census));
  ASSERT_EQ(4u * groups, digests.size());
  std::set<Digest> distinct;
  for (int g = 0; g < groups; ++g) {
    const auto digestOf = [&](int copy) {
      return digests[at("d" + std::to_string(copy) + "/g" + std::to_string(g))];
    };
    EXPECT_EQ(digestOf(0), digestOf(2)) << g;
    EXPECT_EQ(digestOf(1), digestOf(3)) << g;
    EXPECT_NE(digestOf(0), digestOf(1)) << g;
    distinct.insert(digestOf(0));
    distinct.insert(digestOf(1));
  }
  EXPECT_EQ(2u * groups, distinct.size());
}

// A file that cannot be opened is reported whether or not its size is unique. One that the
// count could not open is not counted: d, whose only other file of its size is such a one,
// can have no twin. Run in a child without privileges, as root opens everything.
TEST_F(CensusTest, AFileOfAUniqueSizeThatCannotBeOpenedIsStillReported) {
  write("R/a", "1");
  write("R/b", "22");
  write("R/c", "333");
  write("R/d", "4444");
  write("R/e", "xxxx");
  ASSERT_EQ(0, chmod(at("R/b").c_str(), 0));
  ASSERT_EQ(0, chmod(at("R/e").c_str(), 0));
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  const test_support::ChildResult r = test_support::runInChild([&] {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                           setresuid(65534, 65534, 65534) != 0)) {
      mPrint("cannot drop privileges");
      return;
    }
    const auto census = countSizes({{at("R")}});
    for (const std::string& p : walk({at("R")}, census, nullptr, 1, false)) {
      mPrint("delivered " + p);
    }
  });
  EXPECT_EQ(0, r.status);
  EXPECT_THAT(r.lines,
              ElementsAreArray({"Error while opening " + at("R/b") + ": open " + at("R/b") +
                                    ": permission denied",
                                "Error while opening " + at("R/e") + ": open " + at("R/e") +
                                    ": permission denied"}));
}

// Many files across directories, with two workers: the same set arrives as without the
// census, less the files of a unique size.
TEST_F(CensusTest, TwoWorkersDeliverTheSameFilesLessTheUniqueSizes) {
  Paths want;
  for (int i = 0; i < 3000; ++i) {
    // Sizes 0..1499 twice each (i % 1500), but every 97th file gets a size of its own.
    const std::string rel = "d" + std::to_string(i % 13) + "/s" + std::to_string(i % 7) + "/" +
                            std::to_string(i);
    const bool unique = i % 97 == 0;
    write(rel, std::string(unique ? 10000 + i : i % 1500, 'z'));
    if (!unique) want.push_back(at(rel));
  }
  // i and i + 1500 share a size unless one of them was given its own: the other is then
  // alone with its size too.
  Paths alone;
  for (int i = 0; i < 1500; ++i) {
    if ((i % 97 == 0) != ((i + 1500) % 97 == 0)) {
      const int kept = i % 97 == 0 ? i + 1500 : i;
      if (kept % 1500 == 0) continue;  // size 0, which is never taken for unique
      alone.push_back(at("d" + std::to_string(kept % 13) + "/s" + std::to_string(kept % 7) +
                         "/" + std::to_string(kept)));
    }
  }
  for (const std::string& p : alone) want.erase(std::find(want.begin(), want.end(), p));
  std::sort(want.begin(), want.end());
  Paths got = walk({at("d0"), dir}, countSizes({{at("d0"), dir}}), nullptr, 2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(want, got);
}

}  // namespace
