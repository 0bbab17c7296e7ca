#pragma once
// The walk of the roots of a directory command, shared by its hashing pipeline and by the
// count: the roots in list order, each in byte order of the names and depth first, one name
// at a time from an open directory, never following a symbolic link below a root; a root
// inside an earlier one (or equal to it) is not walked again, and an earlier root met below
// a later one is not entered. Regular files go out in batches of one directory.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/records.h"
#include "sys/sys.h"
#include "tasks/queue.h"

// At most this many batches wait in each queue between the tasks.
constexpr size_t queueBatches = 31;

// An open directory of the walk, shared by the files found in it until each is hashed:
// a worker opens a file relative to it instead of resolving the whole path again.
struct DirHandle {
  explicit DirHandle(int f) : fd(f) {}
  ~DirHandle() { closeFd(fd); }
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  const int fd;
};

// Files of one directory (or roots that are files, with no directory), in walk order, all
// under one root. Each file gets its root only once it is delivered: most are not.
struct Batch {
  std::shared_ptr<const DirHandle> dir;  // null: open each file by its path
  std::string root;
  std::vector<FileAndDir> files;  // `dir` of each still empty
  std::vector<FileVersion> ids;   // each file's status as the walk found it
};

// Walks `dirs` into batches of at most `most` files (fewer where a batch's files hold a
// mebibyte), pushed to `out`, which is closed at the end. Failures of the walk print one
// line each, "Error while recursing: " + the system error text, unless `quiet`. With
// `takeListedFiles`, a name that the listing says is a regular file goes out without a
// status query, with a size of -1 (the count learns the size from the open file).
// With `onDirectory`, the walker task calls it for every directory it lists, with the root
// it lies under, its path as the walk formed it and its status.
using OnDirectory =
    std::function<void(const std::string& root, const std::string& path, const FileInfo& info)>;
void walkRootsToQueue(const std::vector<std::string>& dirs, BoundedQueue<Batch>& out, size_t most,
                      bool quiet = false, bool takeListedFiles = false,
                      const OnDirectory* onDirectory = nullptr);
