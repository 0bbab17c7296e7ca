/*
 * Tests the wrappers in a fresh directory per test, which SetUp makes with mkdtemp and TearDown
 * removes with everything in it. The cases check the error text and errno left by failures, the
 * no-replace rename, recursive directory creation, listings without dot entries and a copy larger
 * than the fallback buffer.
 */
#include "sys/sys.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

class SysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place and creates the directory under that unique name.
    std::string templ = std::filesystem::temp_directory_path().string() + "/twinsel-sys-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(templ.data()));
    dir = templ;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next call.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string dir;
};

TEST(SysErrorText, NamesTheOperationAndPathInLowerCase) {
  EXPECT_EQ("open /x/y: no such file or directory", sysErrorText("open", "/x/y", ENOENT));
  EXPECT_EQ("rename /a /b: file exists", sysErrorText("rename", "/a", "/b", EEXIST));
  EXPECT_EQ("rename /a /b: invalid cross-device link",
            sysErrorText("rename", "/a", "/b", EXDEV));
}

TEST_F(SysTest, FailuresKeepErrnoAndText) {
  FileInfo info;
  std::string err;
  EXPECT_FALSE(lstatPath(dir + "/missing", info, err));
  // errno is read after the call returns, which relies on fail restoring it after building the
  // text.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_EQ("lstat " + dir + "/missing: no such file or directory", err);
}

TEST_F(SysTest, RenameNoReplaceNeverReplaces) {
  write(dir + "/a", "a");
  write(dir + "/b", "b");
  std::string err;
  EXPECT_FALSE(renameNoReplace(dir + "/a", dir + "/b", err));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_EQ("rename " + dir + "/a " + dir + "/b: file exists", err);
  std::ifstream in(dir + "/b");
  std::string got;
  in >> got;
  EXPECT_EQ("b", got);
  // a is still there after the refused rename and c does not exist, so this rename succeeds.
  EXPECT_TRUE(renameNoReplace(dir + "/a", dir + "/c", err)) << err;
}

TEST_F(SysTest, MakeDirectoriesAcceptsExistingAndRefusesFiles) {
  std::string err;
  ASSERT_TRUE(makeDirectories(dir + "/x/y/z", 0700, err)) << err;
  EXPECT_TRUE(makeDirectories(dir + "/x/y", 0700, err)) << err;
  write(dir + "/f", "");
  // stat of dir/f/g fails and the recursion reaches dir/f, which exists as a file, so the error
  // names dir/f rather than the full path.
  EXPECT_FALSE(makeDirectories(dir + "/f/g", 0700, err));
  EXPECT_EQ("mkdir " + dir + "/f: not a directory", err);
}

TEST_F(SysTest, ReadDirectoryNamesSkipsDotEntries) {
  write(dir + "/b", "");
  write(dir + "/a", "");
  std::vector<std::string> names;
  std::string err;
  ASSERT_TRUE(readDirectoryNames(dir, names, err)) << err;
  // Sorted because the listing comes in the system's order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
  EXPECT_FALSE(readDirectoryNames(dir + "/a", names, err));
  EXPECT_EQ("open " + dir + "/a: not a directory", err);
}

TEST_F(SysTest, CopyContentsCopiesEveryByte) {
  // 3 MiB + 17 bytes exceeds the 1 MiB fallback buffer, so the copy takes several pieces with a
  // short tail; every 4097th byte differs so that a misplaced chunk shows.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (size_t i = 0; i < big.size(); i += 4097) big[i] = static_cast<char>(i);
  write(dir + "/src", big);
  int in = -1, out = -1;
  std::string err;
  ASSERT_TRUE(openForReading(dir + "/src", in, err)) << err;
  ASSERT_TRUE(createExclusive(dir + "/dst", 0600, out, err)) << err;
  std::vector<char> buffer;
  EXPECT_TRUE(copyContents(in, dir + "/src", out, dir + "/dst", buffer, err)) << err;
  closeFd(in);
  closeFd(out);
  std::ifstream copied(dir + "/dst", std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  // Compares with == inside EXPECT_TRUE, so a mismatch reports no contents.
  EXPECT_TRUE(got == big);
}

}  // namespace
