#include "sys/ring_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

class RingReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = std::filesystem::temp_directory_path().string() + "/twinsel-ring-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    dir = templ;
    dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
  }
  void TearDown() override {
    close(dirFd);
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name, std::ios::binary) << text;
  }
  std::string dir;
  int dirFd = -1;
};

// Each file read alone gives what one open, read and close would: the bytes asked for, all
// of a shorter file, and a failure where the open or the read fails. Reads one after another
// reuse the ring's descriptors.
TEST_F(RingReaderTest, ReadsWhatEachFileHoldsAndFailsWhereOpenOrReadWould) {
  RingReader reader(16);
  if (!reader.available()) GTEST_SKIP() << "this system refuses io_uring or its direct descriptors";
  write("long", "0123456789abcdefXYZ");
  write("short", "abc");
  write("empty", "");
  ASSERT_EQ(0, symlink("long", (dir + "/link").c_str()));
  ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
  ASSERT_EQ(0, mkfifo((dir + "/pipe").c_str(), 0600));
  struct Case {
    const char* name;
    size_t want;
    ssize_t got;        // -1: a failure
    const char* bytes;  // what is read, where got > 0
  };
  const Case cases[] = {
      {"long", 10, 10, "0123456789"},
      {"long", 40, 16, "0123456789abcdef"},  // never more than the reader's limit
      {"short", 16, 3, "abc"},
      {"empty", 16, 0, ""},
      {"missing", 16, -1, nullptr},
      {"link", 16, -1, nullptr},  // a symbolic link is not followed
      {"sub", 16, -1, nullptr},   // a directory opens, but does not read
      {"pipe", 16, 0, ""},        // no writer: the read ends at once instead of waiting
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<const char*> names;
    std::vector<size_t> wants;
    for (const Case& c : cases) {
      names.push_back(c.name);
      wants.push_back(c.want);
    }
    std::vector<ssize_t> got(names.size(), -2);
    ASSERT_TRUE(reader.read(dirFd, names, wants, got));
    for (size_t i = 0; i < std::size(cases); ++i) {
      const Case& c = cases[i];
      EXPECT_EQ(c.got, got[i]) << c.name << " " << c.want;
      if (c.got > 0) {
        EXPECT_EQ(std::string(c.bytes),
                  std::string(reinterpret_cast<const char*>(reader.bytes(i)), got[i]))
            << c.name;
      }
    }
  }
  // No descriptor is left open in the process.
  const auto openDescriptors = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      n += !e.path().empty();
    return n;
  };
  const int before = openDescriptors();
  std::vector<const char*> many(RingReader::maxFiles, "long");
  std::vector<size_t> wants(many.size(), 4);
  std::vector<ssize_t> got(many.size());
  ASSERT_TRUE(reader.read(dirFd, many, wants, got));
  for (ssize_t g : got) EXPECT_EQ(4, g);
  EXPECT_EQ(before, openDescriptors());
}

// One read may name each file relative to a directory of its own: a file of the open
// directory beside one named by a whole path, and the same name in two directories.
TEST_F(RingReaderTest, EachFileMayBeNamedRelativeToADirectoryOfItsOwn) {
  RingReader reader(16);
  if (!reader.available()) GTEST_SKIP() << "this system refuses io_uring or its direct descriptors";
  write("x", "in the directory");
  ASSERT_EQ(0, mkdir((dir + "/sub").c_str(), 0700));
  write("sub/x", "below it");
  const int subFd = open((dir + "/sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(subFd, 0);
  const std::string whole = dir + "/sub/x";
  const int dirFds[] = {dirFd, subFd, AT_FDCWD};
  const char* names[] = {"x", "x", whole.c_str()};
  const size_t wants[] = {16, 16, 5};
  ssize_t got[3] = {};
  ASSERT_TRUE(reader.read(dirFds, names, wants, got));
  close(subFd);
  const auto text = [&](size_t i) {
    return std::string(reinterpret_cast<const char*>(reader.bytes(i)), got[i] < 0 ? 0 : got[i]);
  };
  EXPECT_EQ("in the directory", text(0));
  EXPECT_EQ("below it", text(1));
  EXPECT_EQ("below", text(2));
}

// Files of one read share the reader's room, each taking what it asks for: one that does
// not fit into what is left is not read, and those after it that do fit still are.
TEST_F(RingReaderTest, FilesShareTheRoomAndOneThatDoesNotFitIsNotRead) {
  RingReader reader(16, 40);
  if (!reader.available()) GTEST_SKIP() << "this system refuses io_uring or its direct descriptors";
  EXPECT_EQ(40u, reader.room());
  EXPECT_EQ(16u, reader.takes(100));
  write("a", "aaaaaaaaaaaaaaaaaaaa");
  write("b", "bbbbbbbbbbbbbbbb");
  write("c", "cc");
  const char* names[] = {"a", "b", "a", "c"};
  const size_t wants[] = {100, 17, 16, 4};  // each cut to 16 bytes: 16, 16, 16, 4
  ssize_t got[4] = {};
  ASSERT_TRUE(reader.read(dirFd, names, wants, got));
  const ssize_t expected[] = {16, 16, -1, 2};
  const char* bytes[] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb", "", "cc"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i], got[i]) << names[i];
    if (got[i] > 0) {
      EXPECT_EQ(bytes[i], std::string(reinterpret_cast<const char*>(reader.bytes(i)), got[i]));
    }
  }
}

}  // namespace
