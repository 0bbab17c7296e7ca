#pragma once
// Which file systems the files cache may trust, and the identity of each, found once per
// device for a run.
//
// A cached digest stands for a file's bytes only while a change of the bytes always changes
// the status it is kept with. That holds where the kernel itself sets the change time on
// every change, to the nanosecond, so that a file rewritten with its size and modification
// time put back still shows another change time. It does not hold where the file system
// keeps no change time of its own (squashfs, iso9660, erofs, FAT and exFAT, NTFS: the
// change time is made up from other times, and inodes are numbered by layout, so another
// image mounted on the same loop device can show the same status for other bytes), where
// it keeps whole seconds (ext4 made with 128-byte inodes), or where another machine or a
// user-space program keeps it (network file systems, fuse) or the file may come from a
// layer below (overlay). So the cache is used on an allow-list:
//
//   ext4 (also ext2/ext3 through it) only where the system reports a birth time for the
//        file: only inodes of 256 bytes or more have room for it and for the nanoseconds
//        of the change time, and a 128-byte inode has neither;
//   xfs, btrfs, f2fs, bcachefs: nanosecond change times set by the kernel, in every
//        inode format;
//   tmpfs: nanosecond change times in memory; a new tmpfs after a restart gets times from
//        the clock at which its files were made, never those of an earlier one's files.
//
// Every other type goes without the cache: its files are read as if there were none.
// The identity (type and the system's id of the file system, f_fsid, taken from its UUID
// by most) is part of a row's key, so a row written for one file system is not used for
// another that came to the same path on the same device number.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

// The file system a row was written for.
struct FileSystemId {
  uint64_t type = 0;  // the magic number of its type
  uint64_t id = 0;    // the system's id of this file system
  bool operator==(const FileSystemId&) const = default;
};

// Whether the files cache may be used on a file system of type `type` (statfs magic), for
// files for which the system reports a birth time where `birthTime` is true.
bool cacheTrustsFileSystem(uint64_t type, bool birthTime);

// What a run knows of one device: its file system and whether the cache may be used there.
struct DeviceFileSystem {
  FileSystemId fileSystem;
  bool trusted = false;
};

// The file systems of the devices a run met, each found once, from the descriptor of the
// first file opened on it (never from a path, which may lead elsewhere). Safe from any task.
class FileSystemTable {
 public:
  // What is known of `device`; nothing where no file of it was opened yet.
  std::optional<DeviceFileSystem> known(uint64_t device);
  // What is known of `device`, found now from the open file `fd` (at `path`, on `device`)
  // where it is not known yet. A device whose file system cannot be told is not trusted.
  DeviceFileSystem learn(uint64_t device, int fd, const std::string& path);

 private:
  // devicesLock guards devices_.
  std::mutex devicesLock_;
  std::unordered_map<uint64_t, DeviceFileSystem> devices_;
};
