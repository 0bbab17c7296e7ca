/*
 * Decides from a file system's statfs type, and whether the open file reports a birth time, if
 * cached digests may be trusted there, and remembers one answer per device: learn looks in the
 * table under the lock, asks the file system outside it, then stores the first answer given.
 */
#include "engine/cache/cache_file_systems.h"

#include "sys/file_system.h"

namespace {

// statfs magic numbers.
constexpr uint64_t ext4Type = 0xEF53;  // also ext2 and ext3
constexpr uint64_t xfsType = 0x58465342;
constexpr uint64_t btrfsType = 0x9123683E;
constexpr uint64_t tmpfsType = 0x01021994;
constexpr uint64_t f2fsType = 0xF2F52010;
constexpr uint64_t bcachefsType = 0xCA451A4E;

}  // namespace

bool cacheTrustsFileSystem(uint64_t type, bool birthTime) {
  switch (type) {
    case ext4Type:
      // ext4 counts only with a birth time; every type not listed here is refused.
      return birthTime;
    case xfsType:
    case btrfsType:
    case tmpfsType:
    case f2fsType:
    case bcachefsType:
      return true;
    default:
      return false;
  }
}

std::optional<DeviceFileSystem> FileSystemTable::known(uint64_t device) {
  const std::scoped_lock lock(devicesLock_);
  const auto it = devices_.find(device);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

DeviceFileSystem FileSystemTable::learn(uint64_t device, int fd, const std::string& path) {
  if (const auto found = known(device)) return *found;
  // Found outside the lock: two tasks may both ask, and find the same.
  DeviceFileSystem found;
  FileSystemStatus status;
  std::string err;
  // Where the status cannot be read, the default answer, untrusted with a zero identity, is
  // stored, and later lookups of the device return it.
  if (fileSystemOfFd(fd, path, status, err)) {
    found.fileSystem = {status.type, status.id};
    found.trusted = cacheTrustsFileSystem(status.type, hasBirthTime(fd));
  }
  const std::scoped_lock lock(devicesLock_);
  // try_emplace keeps an entry another task stored meanwhile, so racing callers get the same
  // answer.
  return devices_.try_emplace(device, found).first->second;
}
