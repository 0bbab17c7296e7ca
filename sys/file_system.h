#pragma once
// What the system tells about a file system and about who runs the program: the wrappers
// the files cache needs to decide whether a file system keeps change times it can trust.

#include <cstdint>
#include <string>

// The identity of the file system an open file lies on, as fstatfs gives it: its type (the
// magic number, f_type) and the id the system gives that file system (f_fsid).
struct FileSystemStatus {
  uint64_t type = 0;
  uint64_t id = 0;
};

// The file system of the open file `fd` (op "statfs", naming `path`).
bool fileSystemOfFd(int fd, const std::string& path, FileSystemStatus& out, std::string& err);
// Whether the system reports a birth time for the open file `fd` (statx with STATX_BTIME):
// false where the file system keeps none for it, or statx fails.
bool hasBirthTime(int fd);
// The effective user id of the process.
uint32_t effectiveUser();
