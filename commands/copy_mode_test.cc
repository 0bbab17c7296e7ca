#include "commands/copy_mode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "engine/resolve/resolve_file.h"
#include "tests/unit/test_support.h"

namespace {

using test_support::ChildResult;
using test_support::readFile;
using test_support::runInChild;
using test_support::TempDirTest;
using test_support::writeFile;

// `path` under `root` as the walk delivers it to a copy command: resolved with its digest,
// in the version its bytes were read in.
FileAndDir resolved(const std::string& root, const std::string& path) {
  FileAndDir f{File{path, {}, {}, {}}, root};
  Stats stats;
  ReadScratch scratch;
  std::string err;
  EXPECT_TRUE(hashFile(path, stats, scratch, f.file.key, err)) << err;
  FileInfo info;
  EXPECT_TRUE(lstatPath(path, info, err)) << err;
  f.file.readAs = FileVersion::of(info);
  return f;
}

class CopyModeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile(at("s/sub/a.txt"), "alpha");
  }
  std::string copyingLine(const std::string& file, const std::string& target) {
    return "Copying never seen before file " + file + " to " + target + ".";
  }
};

// The decision, with files whose paths name their content: "/s/1a" and "/s/1b" share
// content 1.
TEST(DecideCopy, CopiesOnlyContentsTheStateDoesNotHold) {
  auto fileOf = [](const std::string& name) {
    FileAndDir f{File{"/s/" + name, {}, {}, {}}, "/s"};
    f.file.key[0] = static_cast<uint8_t>(name[0]);
    return f;
  };
  struct Case {
    bool firstCopyOnly;
    std::vector<std::string> copied;
    std::string kept2;  // the local table's file for content 2
  };
  const Case cases[] = {{true, {"/s/2a", "/s/3a"}, "/s/2a"},
                        {false, {"/s/2a", "/s/2b", "/s/3a"}, "/s/2b"}};
  for (const Case& c : cases) {
    const ChildResult r = runInChild([&] {
      SeenTable seen;
      seen[fileOf("1").file.key] = fileOf("1x");
      std::shared_mutex lock;
      Settings settings;
      settings.dryRun = true;
      CommandWork work;
      for (const char* name : {"1a", "2a", "1b", "2b", "3a"}) {
        decideCopy(fileOf(name), seen, lock, "/t", c.firstCopyOnly, settings, work);
      }
      mPrint("local " + std::to_string(work.local.size()) + " " +
             work.local.at(fileOf("2").file.key).file.path);
    });
    std::vector<std::string> want;
    for (const std::string& path : c.copied) {
      want.push_back("");
      want.push_back("Would have copied never seen before file " + path + " to /t" +
                     path.substr(2) + " but dry-run is enabled.");
    }
    want.push_back("local 2 " + c.kept2);
    EXPECT_EQ(want, r.lines) << c.firstCopyOnly;
  }
}

// A copy that fails counts as nothing: the content stays out of the local table, so the
// next file with it is copied in its place, even where only the first copy is wanted.
TEST_F(CopyModeTest, AFailedCopyInNonstopModeCountsAsNothing) {
  writeFile(at("s/sub/b.txt"), "alpha");
  const FileAndDir good = resolved(at("s"), at("s/sub/b.txt"));
  writeFile(at("s/sub/gone"), "alpha");
  FileAndDir gone = resolved(at("s"), at("s/sub/gone"));
  writeFile(at("s/sub/gone"), "changed");
  const ChildResult r = runInChild([&] {
    SeenTable seen;
    std::shared_mutex lock;
    Settings settings;
    settings.nonstop = true;
    CommandWork work;
    decideCopy(gone, seen, lock, at("t"), true, settings, work);
    mPrint("local " + std::to_string(work.local.size()) + " pending " +
           std::to_string(work.pending.size()));
    decideCopy(good, seen, lock, at("t"), true, settings, work);
    mPrint("local " + std::to_string(work.local.size()) + " " +
           work.local.at(good.file.key).file.path);
  });
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      (std::vector<std::string>{"", copyingLine(at("s/sub/gone"), at("t/sub/gone")),
                                "Failed to copy " + at("s/sub/gone") +
                                    " but nonstop processing is enabled so I'll keep going: " +
                                    at("s/sub/gone") + " changed after it was hashed",
                                "local 0 pending 2", "",
                                copyingLine(at("s/sub/b.txt"), at("t/sub/b.txt")),
                                "local 1 " + at("s/sub/b.txt")}),
      r.lines);
  EXPECT_EQ("alpha", readFile(at("t/sub/b.txt")));
}

}  // namespace
