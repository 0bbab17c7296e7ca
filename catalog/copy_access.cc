#include "catalog/copy_access.h"

#include <algorithm>
#include <vector>

#include "sys/at.h"
#include "sys/scoped.h"

std::vector<std::string> namesOf(const std::string& path) {
  std::vector<std::string> names;
  size_t at = 0;
  while (at < path.size()) {
    const size_t end = std::min(path.find('/', at), path.size());
    if (end > at) names.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return names;
}

bool openCopy(const std::string& folder, const std::string& stored, int& fd, FileInfo& info,
              std::string& shown, std::string& err) {
  shown = absolutePathOf(folder, stored);
  const bool absolute = !stored.empty() && stored[0] == '/';
  const std::vector<std::string> names = namesOf(absolute ? stored.substr(1) : stored);
  if (names.empty()) {
    err = shown + " is not a regular file";
    return false;
  }
  ScopedFd dir;
  std::string at = absolute ? "" : folder;
  if (!openDirectoryPath(absolute ? "/" : folder, dir.out(), err)) return false;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    at += "/" + names[i];
    ScopedFd next;
    if (!openDirectoryAt(dir.get(), names[i], at, next.out(), err)) return false;
    dir = std::move(next);
  }
  ScopedFd opened;
  if (!openNoFollowNonBlockingAt(dir.get(), names.back().c_str(), shown, opened.out(), info, err)) {
    return false;
  }
  if (!info.isRegular()) {
    err = shown + " is not a regular file";
    return false;
  }
  fd = opened.release();
  return true;
}

