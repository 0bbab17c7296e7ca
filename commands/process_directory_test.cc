/*
 * Tests processDirectory by building small trees in a temporary directory, seeding the shared seen
 * table with content digests, and running the command with one worker while standard output is
 * captured. The finisher callback copies the seen table into `finished`, so a test can check what
 * the table held when the finisher ran and how often it ran. `onFinish` lets a test inspect the
 * file system at that same moment. A fatal path runs in a child process, because a panic ends the
 * process with status 100.
 */
#include "commands/process_directory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "console/console.h"
#include "engine/resolve/resolve_file.h"
#include "tests/unit/test_support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ProcessDirectoryTest : public test_support::TempDirTest {
 protected:
  void write(const std::string& rel, const std::string& contents) {
    // std::ofstream creates no directories, so a path such as "r/sub/x" needs r/sub made first.
    std::filesystem::create_directories(std::filesystem::path(at(rel)).parent_path());
    std::ofstream(at(rel)) << contents;
  }
  // Hashes through hashFile, the same call the scan uses, so keys match what a scan computes; a
  // failed hash fails the test and returns the zero-initialized digest.
  Digest digestOf(const std::string& rel) {
    Stats s;
    ReadScratch scratch;
    Digest d{};
    std::string err;
    EXPECT_TRUE(hashFile(at(rel), s, scratch, d, err)) << err;
    return d;
  }
  // A seen table entry as a scan of `root` would have made it.
  void remember(const std::string& rel, const std::string& root) {
    FileAndDir f;
    f.file.path = at(rel);
    f.file.key = digestOf(rel);
    // The entry is keyed by content digest, so any later file with the same bytes finds this one
    // as its earlier twin.
    f.root = at(root);
    (*seen)[f.file.key] = f;
  }

  // Runs a directory command with one worker; returns its lines, the finisher's included.
  std::vector<std::string> run(std::vector<std::string> dirs, bool addToSeen, bool cleanup,
                               Settings settings = {}) {
    // One thread fixes the order in which files are delivered, which the assertions about the path
    // a shared digest ends up with depend on.
    settings.threads = 1;
    ::testing::internal::CaptureStdout();
    processDirectory(
        dirs, seen,
        [this] {
          // The table is copied by value, so changes after the finisher returns do not alter the
          // snapshot.
          finished.push_back(*seen);
          if (onFinish) onFinish();
        },
        seenLock, addToSeen, cleanup, "", true, settings, stats);
    std::istringstream out(::testing::internal::GetCapturedStdout());
    std::vector<std::string> lines;
    for (std::string line; std::getline(out, line);) lines.push_back(line);
    return lines;
  }

  std::shared_ptr<SeenTable> seen = std::make_shared<SeenTable>();
  std::shared_mutex seenLock;
  Stats stats;
  std::vector<SeenTable> finished;   // the seen table as each finisher call saw it
  std::function<void()> onFinish;    // more for the finisher to do
};

// a and b hold the same bytes and share one entry; c matches the remembered old/c. With additions
// and no cleanup nothing is printed, and the table ends with two digests.
TEST_F(ProcessDirectoryTest, ScanRecordsTheLastFileDeliveredAndMergesBeforeTheFinisher) {
  write("r/a", "twice");
  write("r/b", "twice");
  write("r/c", "known");
  write("old/c", "known");
  remember("old/c", "old");
  EXPECT_THAT(run({at("r")}, true, false), ElementsAre());
  ASSERT_EQ(1u, finished.size());
  const SeenTable& seen = finished[0];
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(at("r/b"), seen.at(digestOf("r/a")).file.path);  // one worker: b comes last
  EXPECT_EQ(at("r"), seen.at(digestOf("r/a")).root);
  EXPECT_EQ(at("old/c"), seen.at(digestOf("r/c")).file.path);  // an entry already held stays
}

// No additions are requested, and r/a has no remembered twin, so cleanup prints nothing and the
// finisher sees the table still empty.
TEST_F(ProcessDirectoryTest, CommandsWithoutStateAdditionsLeaveTheStateAlone) {
  write("r/a", "new");
  EXPECT_THAT(run({at("r")}, false, true), ElementsAre());
  ASSERT_EQ(1u, finished.size());
  EXPECT_TRUE(finished[0].empty());
}

TEST_F(ProcessDirectoryTest, TheMetadataPassRunsAfterTheLastFileAndBeforeTheFinisher) {
  write("seen/x", "1");
  write("seen/y", "2");
  remember("seen/x", "seen");
  remember("seen/y", "seen");
  write("r/sub/x", "1");
  write("r/y", "2");
  // 0750 differs from the mode a newly made mirror directory gets, so finding it on the mirror
  // proves the metadata was applied.
  std::filesystem::permissions(at("r/sub"), std::filesystem::perms(0750));
  const std::string mirror = at("r-Twinsel-duplicates/sub");
  int modeAtFinish = 0;
  // Reads the mirror's mode at the moment the finisher runs, proving that the metadata pass ran
  // before it.
  onFinish = [&] {
    modeAtFinish = static_cast<int>(std::filesystem::status(mirror).permissions());
  };
  const std::vector<std::string> lines = run({at("r")}, false, true);
  // Cleared so the dry run below does not call a lambda that holds a reference to this test's
  // local variable.
  onFinish = nullptr;
  ASSERT_FALSE(lines.empty());
  // Two moves, each with its directory and its chain of ancestors.
  EXPECT_EQ("Applying permissions and modification dates to 4 directories.", lines.back());
  EXPECT_EQ(1u, finished.size());
  EXPECT_EQ(0750, modeAtFinish);  // created 0700, mirrored before the finisher ran

  // d/x duplicates the remembered seen/x. In dry-run mode the output ends with the dry-run line
  // and no metadata line follows, yet the finisher still runs, giving a second snapshot.
  Settings dry;
  dry.dryRun = true;
  write("d/x", "1");
  const std::vector<std::string> dryLines = run({at("d")}, false, true, dry);
  EXPECT_EQ(2u, dryLines.size());
  EXPECT_THAT(dryLines[1], HasSubstr("dry-run is enabled"));
  EXPECT_EQ(2u, finished.size());
}

// A fatal error in a decision ends the process with status 100: the finisher does not run.
TEST_F(ProcessDirectoryTest, AFatalErrorEndsTheProgramBeforeTheFinisher) {
  write("seen/x", "1");
  remember("seen/x", "seen");
  write("r/x", "1");
  // A file already at the duplicate's place in the mirror tree makes the move fatal.
  write("r-Twinsel-duplicates/x", "in the way");
  // panic ends the process through _Exit, so the command runs in a child whose status and lines
  // are collected.
  const test_support::ChildResult r = test_support::runInChild([&] {
    Settings settings;
    processDirectory(
        {at("r")}, seen, [] { mPrint("finisher"); }, seenLock, false, true, "", true, settings,
        stats);
  });
  EXPECT_EQ(100, r.status);
  std::string out;
  for (const std::string& line : r.lines) out += line + "\n";
  EXPECT_THAT(out, HasSubstr("Target file " + at("r-Twinsel-duplicates/x") +
                             " exists. Cannot continue.\n"));
  EXPECT_THAT(out, ::testing::Not(HasSubstr("finisher")));
  // r/x still holds its original bytes: nothing was moved before the fatal error.
  EXPECT_EQ("1", [&] {
    std::ifstream in(at("r/x"));
    std::string s;
    in >> s;
    return s;
  }());
}

}  // namespace
