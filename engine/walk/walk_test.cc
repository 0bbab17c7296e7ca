/*
 * Tests fileWalker end to end on trees built under the fixture's temporary directory. Each test
 * lays out files and symbolic links with write and symlinkTo, runs walk, which captures standard
 * output while fileWalker runs and collects every delivered file, then checks paths, roots,
 * digests and the printed lines. Tests that check delivery order use oneWorker; the others sort or
 * compare unordered, since more workers deliver in the order hashing finishes. The exception test
 * leaves tasks running and waits for them before the directory goes.
 */
#include "engine/walk/walk.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "engine/resolve/resolve_file.h"
#include "tests/unit/test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

class WalkTest : public test_support::TempDirTest {
 protected:
  // Parent directories are made first, so a nested name such as "a/y" needs no separate setup; the
  // default contents make a file of one byte.
  void write(const std::string& rel, const std::string& contents = "x") {
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel), std::ios::binary) << contents;
  }
  // A failed ASSERT here returns only from this helper, so the calling test goes on.
  void symlinkTo(const std::string& target, const std::string& rel) {
    ASSERT_EQ(0, symlink(target.c_str(), at(rel).c_str()));
  }

  // Runs the walk and returns what onFile received, in order, and the printed lines.
  std::vector<FileAndDir> walk(const std::vector<std::string>& roots, Settings settings = {},
                               std::vector<std::string>* lines = nullptr) {
    std::vector<FileAndDir> got;
    Stats stats;
    ::testing::internal::CaptureStdout();
    // Walk failures print to standard output, so capturing it is how the tests see "Error while
    // recursing" lines.
    fileWalker(roots, settings, [&](FileAndDir f) { got.push_back(std::move(f)); }, stats);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> printed;
    size_t start = 0;
    // Splits on newlines; text after the last newline is dropped, so "a\nb" yields only "a".
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      printed.push_back(out.substr(start, nl - start));
    }
    // Without a place for the lines, any printed line fails the test.
    if (lines != nullptr) {
      *lines = printed;
    } else {
      EXPECT_THAT(printed, ElementsAre()) << "unexpected output";
    }
    return got;
  }

  static std::vector<std::string> pathsOf(const std::vector<FileAndDir>& files) {
    std::vector<std::string> out;
    for (const FileAndDir& f : files) out.push_back(f.file.path);
    return out;
  }

};

// With one hashing worker, batches are resolved and pushed in walk order, so files arrive in walk
// order; the ordering tests depend on this.
Settings oneWorker() {
  Settings s;
  s.threads = 1;
  return s;
}

TEST_F(WalkTest, VisitsNamesInByteOrderDepthFirst) {
  // Byte order puts upper case before lower case, "a" before "a.txt" (a prefix sorts first) and
  // '.' before '0'; the name whose first byte is above 0x7f sorts after "z", as bytes compare
  // unsigned.
  for (const char* name : {"b", "B", "a/y", "a/x", "a0", "a.txt", "\xc3\xa9", "z", "A/1"}) {
    write(name);
  }
  const std::vector<FileAndDir> got = walk({dir}, oneWorker());
  EXPECT_THAT(pathsOf(got), ElementsAre(at("A/1"), at("B"), at("a/x"), at("a/y"), at("a.txt"),
                                        at("a0"), at("b"), at("z"), at("\xc3\xa9")));
  for (const FileAndDir& f : got) EXPECT_EQ(dir, f.root) << f.file.path;
}

TEST_F(WalkTest, DeliversRegularFilesOnly) {
  write("d/file", "abc");
  write("outside/inner");
  symlinkTo(at("d/file"), "d/link-to-file");
  symlinkTo(at("outside"), "d/link-to-dir");
  symlinkTo(at("nowhere"), "d/dangling");
  // A FIFO is not a regular file: it is skipped without any printed line.
  ASSERT_EQ(0, mkfifo(at("d/fifo").c_str(), 0600));
  symlinkTo(at("outside"), "root-link");

  std::vector<std::string> lines;
  // The link root is refused with a line, and d/file, given after d, lies inside d and is not
  // walked again.
  const std::vector<FileAndDir> got =
      walk({at("d"), at("root-link"), at("d/file")}, oneWorker(), &lines);
  // Only the root that is a link is spoken of; the links inside d pass without a word.
  EXPECT_THAT(lines, ElementsAre("Error while recursing: " + at("root-link") +
                                 " is a symbolic link, which is not followed"));
  ASSERT_EQ(1u, got.size());  // d/file once: as the root given last it lies inside d
  EXPECT_EQ(at("d/file"), got[0].file.path);
  EXPECT_EQ(at("d"), got[0].root);
  Stats stats;
  ReadScratch scratch;
  Digest want;
  std::string err;
  // The key must equal the digest computed directly from the same file.
  ASSERT_TRUE(hashFile(at("d/file"), stats, scratch, want, err));
  EXPECT_EQ(want, got[0].file.key);
}

TEST_F(WalkTest, RootThatIsAFileIsItsOwnEntry) {
  write("f", "abc");
  const std::vector<FileAndDir> got = walk({at("f")}, oneWorker());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(at("f"), got[0].file.path);
  EXPECT_EQ(at("f"), got[0].root);
}

TEST_F(WalkTest, PathsAreCleanAndDirIsTheRootAsGiven) {
  write("r/sub/f");
  // Repeated slashes, "." and ".." are cleaned out of delivered paths, while the root is kept
  // exactly as given.
  const std::string unclean = dir + "//r/./sub/../";
  const std::vector<FileAndDir> got = walk({unclean}, oneWorker());
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(at("r/sub/f"), got[0].file.path);
  EXPECT_EQ(unclean, got[0].root);
}

TEST_F(WalkTest, MissingRootGivesOneLineAndTheOthersAreWalked) {
  write("d/f");
  std::vector<std::string> lines;
  // The missing root is named twice, yet one line is expected for it.
  const std::vector<FileAndDir> got =
      walk({at("missing"), at("d"), at("missing")}, oneWorker(), &lines);
  EXPECT_THAT(pathsOf(got), ElementsAre(at("d/f")));
  EXPECT_THAT(lines, ElementsAre("Error while recursing: lstat " + at("missing") +
                                 ": no such file or directory"));
}

TEST_F(WalkTest, FiltersApplyInOrderWithNanosecondTimes) {
  // early and late differ from t by one nanosecond each, so the filters must compare nanoseconds,
  // not whole seconds.
  const Timestamp t{1'600'000'000, 500};
  const std::map<std::string, Timestamp> times = {
      {"keep/early", {t.sec, t.nsec - 1}}, {"keep/equal", t}, {"skip/late", {t.sec, t.nsec + 1}}};
  for (const auto& [rel, time] : times) {
    write(rel);
    const timespec ts[2] = {{0, UTIME_OMIT}, {time.sec, time.nsec}};
    // UTIME_OMIT leaves the access time alone; only the modification time is set.
    ASSERT_EQ(0, utimensat(AT_FDCWD, at(rel).c_str(), ts, AT_SYMLINK_NOFOLLOW));
  }
  auto re = [](const std::string& pattern) { return std::make_shared<const re2::RE2>(pattern); };
  struct Case {
    const char* what;
    Settings settings;
    std::vector<std::string> want;
  };
  // These cases keep the default thread count, so results are compared unordered.
  std::vector<Case> cases(7);
  cases[0] = {"none", {}, {"keep/early", "keep/equal", "skip/late"}};
  cases[1] = {"before is strict", {}, {"keep/early"}};
  cases[1].settings.onlyBefore = t;
  cases[2] = {"after includes equal", {}, {"keep/equal", "skip/late"}};
  cases[2].settings.onlyAfter = t;
  cases[3] = {"include matches a directory name", {}, {"keep/early", "keep/equal"}};
  cases[3].settings.include = re("eep/");
  cases[4] = {"include matches the root", {}, {"keep/early", "keep/equal", "skip/late"}};
  // The include pattern is matched against the whole path, root included, so matching the root's
  // text admits every file.
  cases[4].settings.include = re(re2::RE2::QuoteMeta(dir));
  cases[5] = {"exclude", {}, {"skip/late"}};
  cases[5].settings.exclude = re("^.*keep");
  cases[6] = {"exclude wins over include", {}, {"keep/equal"}};
  cases[6].settings.include = re("keep");
  cases[6].settings.exclude = re("early$");
  for (Case& c : cases) {
    std::vector<std::string> want;
    for (const std::string& rel : c.want) want.push_back(at(rel));
    EXPECT_THAT(pathsOf(walk({dir}, c.settings)), UnorderedElementsAreArray(want)) << c.what;
  }
}

TEST_F(WalkTest, OverlappingRootsDeliverEachFileOnce) {
  write("A/f");
  write("A/sub/g");
  write("A/sub/deep/h");
  write("E/x/e");
  // A link inside A leading to E: the walk of A does not follow it, so a later root through it is
  // walked.
  symlinkTo(at("E"), "A/link");
  // "via" leads back to the test directory, so via/A is A under another name.
  symlinkTo(dir, "via");
  const std::vector<std::string> all = {at("A/f"), at("A/sub/deep/h"), at("A/sub/g")};
  struct Case {
    std::vector<std::string> roots;
    std::vector<std::string> want;
  };
  // Whichever spelling of A is walked first decides the delivered paths; the other, being the same
  // directory, adds nothing.
  const Case cases[] = {
      {{at("A"), at("A")}, all},
      {{at("A"), dir + "/./A/"}, all},
      {{at("A"), at("A/sub")}, all},
      {{at("A/sub"), at("A")}, all},
      {{at("A/sub/deep"), at("A/sub/g"), at("A")}, all},
      {{at("A/f"), at("A"), at("A/f")}, all},
      // Below a symbolic link the walk of A never went: that root is walked.
      {{at("A"), at("A/link/x")}, {at("A/f"), at("A/link/x/e"), at("A/sub/deep/h"),
                                   at("A/sub/g")}},
      // The same directories named through a symbolic link ("via" leads back here).
      {{at("A"), at("via/A")}, all},
      {{at("via/A"), at("A")}, {at("via/A/f"), at("via/A/sub/deep/h"), at("via/A/sub/g")}},
      {{at("via/A/sub"), at("A")}, {at("A/f"), at("via/A/sub/deep/h"), at("via/A/sub/g")}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = pathsOf(walk(c.roots, oneWorker()));
    std::sort(got.begin(), got.end());
    EXPECT_THAT(got, ElementsAreArray(c.want)) << ::testing::PrintToString(c.roots);
  }
}

// 2500 files exceed the 31 batches of 32 (992 files) one queue can hold, so both sides block.
TEST_F(WalkTest, ManyWorkersDeliverEveryFileOnceWithItsDigest) {
  // More files than the queues hold, so the walker and the workers wait on each other.
  const int count = 2500;
  for (int i = 0; i < count; ++i) write("d" + std::to_string(i % 7) + "/" + std::to_string(i),
                                        i % 2 == 0 ? "abc" : "");
  Settings settings;
  settings.threads = 3;
  const std::vector<FileAndDir> got = walk({dir}, settings);
  ASSERT_EQ(static_cast<size_t>(count), got.size());
  std::vector<std::string> paths = pathsOf(got);
  std::sort(paths.begin(), paths.end());
  // On sorted paths, any duplicate delivery shows up as two equal neighbours.
  EXPECT_EQ(paths.end(), std::adjacent_find(paths.begin(), paths.end()));
  Stats stats;
  ReadScratch scratch;
  Digest abc, empty;
  std::string err;
  write("abc", "abc");
  write("empty", "");
  ASSERT_TRUE(hashFile(at("abc"), stats, scratch, abc, err));
  ASSERT_TRUE(hashFile(at("empty"), stats, scratch, empty, err));
  for (const FileAndDir& f : got) {
    // The file name is its index, which says whether it holds "abc" or nothing.
    const int i = std::stoi(f.file.path.substr(f.file.path.rfind('/') + 1));
    EXPECT_EQ(i % 2 == 0 ? abc : empty, f.file.key) << f.file.path;
  }
}

TEST_F(WalkTest, AnExceptionFromOnFileReachesTheCaller) {
  for (int i = 0; i < 20; ++i) write(std::to_string(i));
  // The tasks left behind use the run's Stats, which outlives every task.
  static Stats* const leftBehind = new Stats;
  Stats& stats = *leftBehind;
  int calls = 0;
  EXPECT_THROW(fileWalker({dir}, Settings{}, [&](FileAndDir) { ++calls; panic("stop"); }, stats),
               Panic);
  // The panic leaves fileWalker on the first delivered file, so onFile runs exactly once.
  EXPECT_EQ(1, calls);
  // The workers go on alone; let them finish with the files before they are removed.
  while (stats.thisRunFiles.load() < 20) std::this_thread::yield();
}

}  // namespace
