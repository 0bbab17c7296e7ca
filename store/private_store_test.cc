/*
 * Checks privateStoreFault against a table of file and folder statuses. The cases cover file
 * ownership, sticky folders, group or other write bits, and folders owned by another user.
 */
#include "store/private_store.h"

#include <gtest/gtest.h>

namespace {

FileInfo status(uint32_t mode, uint32_t owner) {
  FileInfo info;
  info.mode = mode;
  info.owner = owner;
  return info;
}

TEST(PrivateStoreFault, OnlyTheUsersOwnFileInAFolderNoOneElseMayChange) {
  // The POSIX directory and regular-file type bits, set so that the statuses look like real ones.
  constexpr uint32_t dir = 0040000, file = 0100000;
  const FileInfo mine = status(file | 0600, 0), nobodys = status(file | 0600, 65534);
  struct Case {
    const char* name;
    const FileInfo* file;
    FileInfo folder;
    uint32_t user;
    std::string want;
  };
  const std::string others = "its folder f may be written by other users";
  // A folder owned by root or by the user is allowed. The file-owner check comes first, so even a
  // sticky folder does not admit another user's file.
  const Case cases[] = {
      {"own file, own folder", &mine, status(dir | 0755, 0), 0, ""},
      {"own file, sticky folder open to all", &mine, status(dir | 01777, 0), 0, ""},
      {"no file yet, sticky folder open to all", nullptr, status(dir | 01777, 0), 0, ""},
      {"own file, folder of root", &nobodys, status(dir | 0755, 0), 65534, ""},
      {"another user's file", &nobodys, status(dir | 0755, 0), 0,
       "it belongs to user 65534, not to user 0 who runs this program"},
      {"another user's file in a sticky folder", &nobodys, status(dir | 01777, 0), 0,
       "it belongs to user 65534, not to user 0 who runs this program"},
      {"own file, folder open to all", &mine, status(dir | 0777, 0), 0, others},
      {"no file yet, folder open to all", nullptr, status(dir | 0777, 0), 0, others},
      {"own file, folder open to the group", &mine, status(dir | 0770, 0), 0, others},
      {"own file, another user's folder", &mine, status(dir | 0755, 65534), 0, others},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, privateStoreFault(c.file, "f", c.folder, c.user)) << c.name;
  }
}

}  // namespace
