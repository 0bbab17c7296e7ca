#include "engine/resolve/resolve_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/census/size_census.h"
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
  std::string s(3 * readChunkSize + 5, '\0');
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
  ReadScratch scratch;  // one worker's scratch, reused for every file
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
    EXPECT_EQ(bytes + static_cast<int64_t>(c.contents.size()), stats.thisRunBytes.load()) << c.name;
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
      {missing,
       "Error while opening " + missing + ": open " + missing + ": no such file or directory"},
      // A directory opens read-only but cannot be read.
      {subdir, "Error while reading " + subdir + ": read " + subdir + ": is a directory"},
  };
  ReadScratch scratch;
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
    ReadScratch scratch;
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
  EXPECT_EQ(
      (std::vector<std::string>{
          "Error while opening " + pipe + ": open " + pipe + ": not a regular file",
          "Error while opening " + link + ": open " + link + ": too many levels of symbolic links",
          "counted 0 0"}),
      r.lines);
}

// A reader that replays what a reader saw, and notes what it was asked to do.
class ReplayReader : public FileReader {
 public:
  ReplayReader(ProgressSink& progress, const std::string& path)
      : progress_(progress), path_(path) {}
  std::vector<std::string> calls;
  // What it saw, in the order it is asked.
  std::optional<FileInfo> atVisit;
  std::optional<Digest> cachedDigest;
  std::optional<FileInfo> opened;  // none: the open fails
  std::vector<FileInfo> nowOpen;   // the status of the open file, each time it is asked
  uint64_t head = 0;
  std::vector<std::pair<Comparison, FileVersion>> comparisons;  // and the other's version
  Digest digest{};

  bool status(FileInfo& info, std::string& err) override {
    calls.push_back("status");
    if (!atVisit) err = "gone";
    if (atVisit) info = *atVisit;
    return atVisit.has_value();
  }
  bool cached(const FileInfo&, Digest& d) override {
    calls.push_back("cached");
    if (cachedDigest) d = *cachedDigest;
    return cachedDigest.has_value();
  }
  bool open(FileInfo& info, Timestamp& lookedAt, std::string& err) override {
    calls.push_back("open");
    lookedAt = {1'000'000, 0};  // long after every change time below: all have settled
    if (!opened) {
      err = "Error while opening " + path_ + ": open " + path_ + ": no such file or directory";
      return false;
    }
    info = *opened;
    return true;
  }
  bool statusOfOpen(FileInfo& info, std::string&) override {
    calls.push_back("status of the open file");
    info = nowOpen.at(statusesTaken_++);
    return true;
  }
  bool readHead(uint64_t& h, std::string&) override {
    calls.push_back("head");
    h = head;
    return true;
  }
  Comparison compare(const FileVersion&, const char* other, const FileVersion* expected,
                     FileVersion& otherAs, std::string&) override {
    calls.push_back(std::string("compare with ") + other + (expected ? " as anchor" : ""));
    const auto [found, version] = comparisons.at(compared_++);
    otherAs = version;
    if (found == Comparison::equal || found == Comparison::different) {
      progress_.bytesRead(version.size, path_);
    }
    return found;
  }
  bool hash(bool withDigest, Digest& d, int64_t& size, std::string&) override {
    calls.push_back(withDigest ? "hash" : "read through");
    size = opened->size;
    if (!nowOpen.empty()) size = nowOpen.back().size;
    progress_.bytesRead(size, path_);
    if (withDigest) d = digest;
    return true;
  }
  int descriptor() const override { return -1; }

 private:
  ProgressSink& progress_;
  const std::string& path_;
  size_t statusesTaken_ = 0;
  size_t compared_ = 0;
};

FileInfo version(uint64_t inode, int64_t size, int64_t ctimeSec) {
  return test_support::regularFileInfo(inode, size, ctimeSec);
}

using test_support::keyOf;

// The loop that resolves a file, with a reader that replays what it saw: the steps it has the
// reader take, how the file ends, and what is recorded (the verdicts and anchors left for
// other files, the progress counts).
class ResolveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint64_t h1 = 1, h2 = 2;
    census.add(7, "p", &h1);
    census.add(7, "q", &h1);
    // The group's visits settled when the count read them: they may stand for their bytes
    // by the group's key.
    for (const char* path : {"g1", "g2", "g3"}) census.add(11, path, &h1, true);
    census.add(11, "other", &h2);
    census.add(11, "other2", &h2);
    census.compact();
  }
  // Resolves the file at `path`, found by the walk in version `walked`, with a reader that
  // replays what `saw` sets.
  Resolution resolve(const std::string& path, const FileInfo& walked,
                     const std::function<void(ReplayReader&)>& saw, bool withCensus = true,
                     bool cacheKnown = false) {
    this->path = path;
    reader = std::make_unique<ReplayReader>(recorder, this->path);
    saw(*reader);
    facts = FileFacts{};
    facts.path = &this->path;
    facts.walked = FileVersion::of(walked);
    if (withCensus) facts.foresight = census.foresee(facts.walked);
    facts.cacheKnown = cacheKnown;
    return resolveFile(withCensus ? &census : nullptr, facts, *reader, recorder, "");
  }
  using Calls = std::vector<std::string>;
  SizeCensus census;
  Verdicts verdicts;
  Stats stats;
  Recorder recorder{&verdicts, nullptr, stats};
  std::string path;
  std::unique_ptr<ReplayReader> reader;
  FileFacts facts;
};

// A pair found equal: the file gets the pair's key, and the other file's own visit finds the
// verdict about the version the comparison read it in, and needs no reading.
TEST_F(ResolveFile, APairFoundEqualKeepsTheVerdictForTheOther) {
  const FileInfo p = version(1, 7, 100), q = version(2, 7, 90);
  Resolution r = resolve("p", p, [&](ReplayReader& saw) {
    saw.opened = p;
    saw.comparisons = {{Comparison::equal, FileVersion::of(q)}};
  });
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(census.pairKey(7), r.key);
  EXPECT_EQ(FileVersion::of(p), r.readAs);
  EXPECT_EQ((Calls{"open", "compare with q"}), reader->calls);
  EXPECT_EQ(1, stats.thisRunFiles.load());
  EXPECT_EQ(7, recorder.bytes());
  r = resolve("q", q, [&](ReplayReader& saw) { saw.atVisit = q; });
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(census.pairKey(7), r.key);
  EXPECT_EQ(FileVersion::of(q), r.readAs);
  EXPECT_EQ((Calls{"status"}), reader->calls);
  // Its bytes were read for it by the comparison, and count as read.
  EXPECT_EQ(2, stats.thisRunFiles.load());
  EXPECT_EQ(14, recorder.bytes());
}

// The other file of the pair, written since the comparison read it: the verdict was about
// another version, so it is opened and read again.
TEST_F(ResolveFile, AVerdictForAnotherVersionIsNotTaken) {
  const FileInfo p = version(1, 7, 100), q = version(2, 7, 90), qWritten = version(2, 7, 95);
  resolve("p", p, [&](ReplayReader& saw) {
    saw.opened = p;
    saw.comparisons = {{Comparison::equal, FileVersion::of(q)}};
  });
  const Resolution r = resolve("q", q, [&](ReplayReader& saw) {
    saw.atVisit = qWritten;
    saw.opened = qWritten;
    saw.comparisons = {{Comparison::different, FileVersion::of(p)}};
  });
  EXPECT_EQ(Resolution::left, r.kind);
  EXPECT_EQ((Calls{"status", "open", "compare with p"}), reader->calls);
}

// A file that changed while it was compared is hashed as it is now, and no verdict is left
// for the other file, whose bytes were not found equal to anything.
TEST_F(ResolveFile, AFileThatChangedDuringAComparisonIsHashedAsItIsNow) {
  const FileInfo p = version(1, 7, 100), now = version(1, 9, 150), q = version(2, 7, 90);
  const Resolution r = resolve("p", p, [&](ReplayReader& saw) {
    saw.opened = p;
    saw.comparisons = {{Comparison::changed, FileVersion::of(q)}};
    saw.nowOpen = {now};
    saw.digest = keyOf(0x42);
  });
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(keyOf(0x42), r.key);
  EXPECT_EQ(FileVersion::of(now), r.readAs);
  EXPECT_EQ((Calls{"open", "compare with q", "status of the open file", "hash"}), reader->calls);
  EXPECT_FALSE(verdicts.take(FileVersion::of(q)));
  EXPECT_EQ(1, stats.thisRunFiles.load());
  EXPECT_EQ(9, recorder.bytes());
}

// Of a group of more than two files of one size and head: one whose anchor is no longer as it
// was read is hashed, and, settled, takes the anchor's place; the next one is compared with
// it and gets its digest.
TEST_F(ResolveFile, AGroupWhoseAnchorChangedTakesANewOne) {
  const GroupKey group{11, 1};
  const FileInfo g1 = version(11, 11, 100), g2 = version(12, 11, 100), g3 = version(13, 11, 100);
  verdicts.hashed(group, "g2", FileVersion::of(g2), keyOf(0x22), false);
  Resolution r = resolve("g1", g1, [&](ReplayReader& saw) {
    saw.opened = g1;
    saw.head = 1;
    saw.comparisons = {{Comparison::unavailable, FileVersion::of(version(12, 11, 300))}};
    saw.digest = keyOf(0x11);
  });
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(keyOf(0x11), r.key);
  EXPECT_EQ((Calls{"head", "compare with g2 as anchor", "hash"}),
            Calls(reader->calls.begin() + 1, reader->calls.end()));
  const auto anchor = verdicts.anchorOf(group);
  ASSERT_TRUE(anchor);
  EXPECT_EQ("g1", anchor->path);
  EXPECT_EQ(keyOf(0x11), anchor->digest);
  r = resolve("g3", g3, [&](ReplayReader& saw) {
    saw.opened = g3;
    saw.head = 1;
    saw.comparisons = {{Comparison::equal, FileVersion::of(g1)}};
  });
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(keyOf(0x11), r.key);
  EXPECT_EQ((Calls{"open", "head", "compare with g1 as anchor"}), reader->calls);
  EXPECT_EQ(2, stats.thisRunFiles.load());
}

// A group's first settled file claims its anchor by the group's key: read through, unhashed.
TEST_F(ResolveFile, AGroupsFirstSettledFileStandsForItsBytesByTheKey) {
  const FileInfo g1 = version(11, 11, 100);
  const Resolution r = resolve("g1", g1, [&](ReplayReader& saw) {
    saw.opened = g1;
    saw.head = 1;
  });
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(census.pairKey(11, 1), r.key);
  EXPECT_EQ((Calls{"open", "head", "read through"}), reader->calls);
  const auto anchor = verdicts.anchorOf({11, 1});
  ASSERT_TRUE(anchor);
  EXPECT_EQ(census.pairKey(11, 1), anchor->digest);
}

// Without the count, a file the cache knows in the version a status at its visit finds is
// taken unread, and counts as one file of no bytes.
TEST_F(ResolveFile, ACachedFileIsTakenUnread) {
  const FileInfo walked = version(1, 7, 100), atVisit = version(1, 7, 100);
  const Resolution r = resolve(
      "c", walked,
      [&](ReplayReader& saw) {
        saw.atVisit = atVisit;
        saw.cachedDigest = keyOf(0xcc);
      },
      /*withCensus=*/false, /*cacheKnown=*/true);
  EXPECT_EQ(Resolution::taken, r.kind);
  EXPECT_EQ(keyOf(0xcc), r.key);
  EXPECT_EQ(FileVersion::of(atVisit), r.readAs);
  EXPECT_EQ((Calls{"status", "cached"}), reader->calls);
  EXPECT_EQ(1, stats.thisRunFiles.load());
  EXPECT_EQ(0, recorder.bytes());
}

// A file that cannot be opened fails with the reader's line, and counts nothing.
TEST_F(ResolveFile, AFailureEndsTheFileAndCountsNothing) {
  const Resolution r = resolve("p", version(1, 7, 100), [](ReplayReader&) {});
  EXPECT_EQ(Resolution::failed, r.kind);
  EXPECT_EQ("Error while opening p: open p: no such file or directory", r.err);
  EXPECT_EQ(0, stats.thisRunFiles.load());
}

}  // namespace
