#include "engine/read/hash_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/unit/test_support.h"

namespace {

std::string hex(const Digest& d) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

class HashFileTest : public test_support::TempDirTest {
 protected:
  std::string write(const std::string& name, const std::string& contents) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }
};

// 3 MiB and 5 bytes of (i mod 251): four chunks, the last one short.
std::string largeContents() {
  std::string s(3 * hashChunkSize + 5, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST_F(HashFileTest, DigestsAndCountersMatchTheContents) {
  struct Case {
    std::string name;
    std::string contents;
    const char* want;  // as printed by sha256sum
  };
  const Case cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"large", largeContents(),
       "b01669d77761c4dfdfc8fb927821087bcf5c9ef1f917c4f1f8504e529f19edab"},
      {"abc-again", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  HashScratch scratch;  // one worker's scratch, reused for every file
  Stats stats;
  const auto before = std::make_shared<const std::string>("earlier");
  for (const Case& c : cases) {
    const std::string path = write(c.name, c.contents);
    stats.lastFile.store(before);
    const int64_t bytes = stats.thisRunBytes.load();
    const int64_t files = stats.thisRunFiles.load();
    Digest digest{};
    std::string err;
    ASSERT_TRUE(hashFile(path, stats, scratch, digest, err)) << c.name << ": " << err;
    EXPECT_EQ(c.want, hex(digest)) << c.name;
    EXPECT_EQ(bytes + static_cast<int64_t>(c.contents.size()), stats.thisRunBytes.load())
        << c.name;
    EXPECT_EQ(files + 1, stats.thisRunFiles.load()) << c.name;
    // An empty file reads no chunk, so the last file read stays the earlier one.
    EXPECT_EQ(c.contents.empty() ? "earlier" : path, *stats.lastFile.load()) << c.name;
  }
  EXPECT_EQ(0, stats.totalBytes);
  EXPECT_EQ(0, stats.totalFiles);
}

TEST_F(HashFileTest, FailuresGiveTheTwoTextsAndCountNothing) {
  const std::string missing = dir + "/missing";
  const std::string subdir = dir + "/sub";
  std::filesystem::create_directory(subdir);
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {missing, "Error while opening " + missing + ": open " + missing +
                    ": no such file or directory"},
      // A directory opens read-only but cannot be read.
      {subdir, "Error while reading " + subdir + ": read " + subdir + ": is a directory"},
  };
  HashScratch scratch;
  Stats stats;
  for (const Case& c : cases) {
    Digest digest;
    digest.fill(0xff);
    std::string err;
    EXPECT_FALSE(hashFile(c.path, stats, scratch, digest, err)) << c.path;
    EXPECT_EQ(c.want, err);
    EXPECT_EQ(Digest{}, digest) << c.path;
  }
  EXPECT_EQ(0, stats.thisRunBytes.load());
  EXPECT_EQ(0, stats.thisRunFiles.load());
  EXPECT_EQ(nullptr, stats.lastFile.load());
}

// What stands where a file was expected is turned away at once, without waiting and without
// following a link: a named pipe that no one writes to, and a link to a readable file. Run
// in a child with an alarm, so a call that waits ends the child instead of the test run.
TEST_F(HashFileTest, APipeOrALinkFailsAtOnce) {
  const std::string pipe = dir + "/pipe";
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  const std::string target = write("target", "readable");
  const std::string link = dir + "/link";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  const test_support::ChildResult r = test_support::runInChild([&] {
    alarm(10);
    HashScratch scratch;
    Stats stats;
    for (const std::string& path : {pipe, link}) {
      Digest digest;
      digest.fill(0xff);
      std::string err;
      const bool ok = hashFile(path, stats, scratch, digest, err);
      mPrint((ok ? "hashed " : err) + (digest == Digest{} ? "" : " (digest set)"));
    }
    mPrint("counted " + std::to_string(stats.thisRunFiles.load()) + " " +
           std::to_string(stats.thisRunBytes.load()));
  });
  EXPECT_EQ(0, r.status) << "the call waited (killed by the alarm) or crashed";
  EXPECT_EQ((std::vector<std::string>{
                "Error while opening " + pipe + ": open " + pipe + ": not a regular file",
                "Error while opening " + link + ": open " + link +
                    ": too many levels of symbolic links",
                "counted 0 0"}),
            r.lines);
}

}  // namespace
