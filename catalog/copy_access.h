#pragma once
// Reaching a copy that the catalog points to, and the directories of a tree, one name at a
// time without following a link, keeping the directories open between files.

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "sys/scoped.h"
#include "sys/sys.h"

// The open directories from a root down to the one last asked for, kept between calls so
// that the files of one directory are reached with one open each. The root is opened as
// given (where it is is the user's choice), when first needed unless it is handed over open;
// each directory below it without following a link, and where `make` is set, made first
// (mode 0700) where missing. Belongs to one task.
class OpenDirectories {
 public:
  OpenDirectories(std::string root, bool make, ScopedFd rootFd = {});
  // The open directory `rel` (names below the root joined by '/'; "" for the root itself),
  // valid until the next call, or -1 with `err` set ("open ..." or "mkdir ..." naming the
  // directory below the root, or X + " is a symbolic link").
  int at(const std::string& rel, std::string& err);

 private:
  struct Level {
    std::string rel;
    ScopedFd fd;
  };
  const std::string root_;
  const bool make_;
  std::vector<Level> levels_;  // the root first; empty until the root is open
};

// Opens the copies of a catalog in `folder` (as the user named it) for reading, without
// waiting, each from the catalog's folder (or from "/" for a copy kept by its absolute path)
// one name at a time without following a link. Keeps the directories on the way open for the
// next copy. Belongs to one task.
class CopyOpener {
 public:
  explicit CopyOpener(std::string folder);
  // Opens the copy stored as `stored`; sets `shown` to its absolute path and `info` to its
  // status. Fails, with `err` set, where it cannot be opened or is not a regular file
  // (`shown` + " is not a regular file").
  bool open(const std::string& stored, int& fd, FileInfo& info, std::string& shown,
            std::string& err);

 private:
  const std::string folder_;
  OpenDirectories inFolder_;
  OpenDirectories fromSlash_;
};

// Opens one copy as CopyOpener::open does, with directories of its own.
bool openCopy(const std::string& folder, const std::string& stored, int& fd, FileInfo& info,
              std::string& shown, std::string& err);

// The names of the relative path `path`, in order (empty names dropped).
std::vector<std::string> namesOf(const std::string& path);
