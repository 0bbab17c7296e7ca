/*
 * Reaches the files a catalog points to by opening one directory name at a time below a root.
 * OpenDirectories keeps a stack of open descriptors from the root down to the last directory asked
 * for; `at` pops the levels that do not contain the path asked for, then opens (and, with `make`,
 * first makes) the rest. CopyOpener splits a stored path into its directory and file name, picks
 * the folder stack or the "/" stack by whether the path is absolute, opens the file without
 * following a link and rejects anything not regular.
 */
#include "catalog/copy_access.h"

#include <algorithm>
#include <vector>

#include "sys/at.h"

namespace {

// Whether the directory `rel` lies at or below the directory `dir` ("" for the root).
bool atOrBelow(const std::string& rel, const std::string& dir) {
  // The '/' test keeps "ab" from counting as below "a", while "a/b" does.
  return dir.empty() || rel == dir || (rel.starts_with(dir) && rel[dir.size()] == '/');
}

}  // namespace

std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    // With no further slash, find gives npos, which min clamps to the end.
    const size_t end = std::min(path.find('/', at), path.size());
    // Empty names from a leading, doubled or trailing slash are skipped: "/a//b/" gives {"a",
    // "b"}.
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

OpenDirectories::OpenDirectories(std::string root, bool make, ScopedFd rootFd)
    : root_(std::move(root)), make_(make) {
  // A negative `rootFd` leaves the stack empty, so `at` opens the root on first use.
  if (rootFd.get() >= 0) levels_.push_back({"", std::move(rootFd)});
}

int OpenDirectories::at(const std::string& rel, std::string& err) {
  if (levels_.empty()) {
    ScopedFd rootFd;
    if (!openDirectoryFollowingLinks(root_, rootFd.out(), err)) return -1;
    levels_.push_back({"", std::move(rootFd)});
  }
  while (!atOrBelow(rel, levels_.back().rel)) levels_.pop_back();
  std::string path = levels_.back().rel;
  // The leftover begins with '/' unless the kept level is the root, and namesOf drops that empty
  // name.
  for (const std::string& name : namesOf(rel.substr(path.size()))) {
    path += path.empty() ? name : "/" + name;
    const std::string shown = root_ + (root_.ends_with('/') ? "" : "/") + path;
    ScopedFd next;
    if ((make_ && !makeDirectoryAt(levels_.back().fd.get(), name, 0700, shown, err)) ||
        !openDirectoryAt(levels_.back().fd.get(), name, shown, next.out(), err)) {
      return -1;
    }
    // On a failure above, the levels already pushed stay open for the next call.
    levels_.push_back({path, std::move(next)});
  }
  return levels_.back().fd.get();
}

CopyOpener::CopyOpener(std::string folder)
    : folder_(std::move(folder)), inFolder_(folder_, false), fromSlash_("/", false) {}

bool CopyOpener::open(const std::string& stored, int& fd, FileInfo& info, std::string& shown,
                      std::string& err) {
  shown = absolutePathOf(folder_, stored);
  const bool absolute = !stored.empty() && stored[0] == '/';
  const std::string rel = absolute ? stored.substr(1) : stored;
  const size_t slash = rel.find_last_of('/');
  // For "/x/y/f": absolute, rel "x/y/f", directory "x/y", name "f"; for "d/" the name is empty and
  // the path is rejected.
  const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  if (name.empty()) {
    err = shown + " is not a regular file";
    return false;
  }
  const int dirFd = (absolute ? fromSlash_ : inFolder_)
                        .at(slash == std::string::npos ? "" : rel.substr(0, slash), err);
  if (dirFd < 0) return false;
  ScopedFd opened;
  if (!openNoFollowNonBlockingAt(dirFd, name.c_str(), shown, opened.out(), info, err)) {
    return false;
  }
  if (!info.isRegular()) {
    err = shown + " is not a regular file";
    return false;
  }
  // The caller takes ownership of the descriptor.
  fd = opened.release();
  return true;
}

bool openCopy(const std::string& folder, const std::string& stored, int& fd, FileInfo& info,
              std::string& shown, std::string& err) {
  // The opener lives only for this call, so its directories close on return.
  return CopyOpener(folder).open(stored, fd, info, shown, err);
}
