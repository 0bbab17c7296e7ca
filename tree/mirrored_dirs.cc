#include "tree/mirrored_dirs.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "console/console.h"
#include "sys/at.h"
#include "tree/paths.h"
#include "tree/roots.h"

std::string absPanic(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd;
  std::string err;
  if (!currentDirectory(cwd, err)) panic("Unexpected error while finding absolute path: " + err);
  return absoluteIn(cwd, path);
}

std::vector<std::string> allParents(const std::string& path, const std::string& limit) {
  const std::string absPath = absPanic(path);
  const std::string absLimit = absPanic(limit);
  std::vector<std::string> parents;
  if (absPath == absLimit) return parents;
  for (std::string current = parentOf(absPath); current != absLimit; current = parentOf(current)) {
    parents.push_back(current);
    // A limit that is no ancestor would otherwise keep us at "/" for ever.
    if (current == "/") break;
  }
  return parents;
}

FileInfo lstatOrPanic(const std::string& path) {
  FileInfo info;
  std::string err;
  if (!lstatPath(path, info, err)) panic("Cannot stat " + path + ": " + err);
  return info;
}

void reapplyModTime(const std::string& dir, const FileInfo& old) {
  std::string err;
  if (!setModTime(dir, old.modTime, err)) {
    mPrint("Cannot change the modification time of directory " + dir + ": " + err);
  }
}

void applyOldMetadataToDir(const std::string& dir, const FileInfo& old) {
  reapplyModTime(dir, old);
  std::string err;
  if (!changeMode(dir, old.permissions(), err)) {
    mPrint("Cannot chmod directory " + dir + ": " + err);
  }
}

void reapplyModTimeOpenDir(int dirFd, const std::string& dir, const FileInfo& old) {
  std::string err;
  if (!setDirectoryModTime(dirFd, dir, old.modTime, err)) {
    mPrint("Cannot change the modification time of directory " + dir + ": " + err);
  }
}

void applyOldMetadataToOpenDir(int dirFd, const std::string& dir, const FileInfo& old) {
  reapplyModTimeOpenDir(dirFd, dir, old);
  std::string err;
  if (!changeDirectoryMode(dirFd, dir, old.permissions(), err)) {
    mPrint("Cannot chmod directory " + dir + ": " + err);
  }
}

std::string DirectoryChain::pathAt(size_t level) const {
  std::string path = root;
  for (size_t i = 0; i < level && i < names.size(); ++i) {
    if (path != "/") path += '/';
    path += names[i];
  }
  return path;
}

DirectoryChain chainBelow(const std::string& root, const std::string& dir) {
  if (dir == root) return {root, {}};
  const bool inside =
      root == "/" ? dir.size() > 1 && dir[0] == '/'
                  : dir.starts_with(root) && dir.size() > root.size() && dir[root.size()] == '/';
  if (!inside) return {dir, {}};
  DirectoryChain chain{root, {}};
  size_t at = root == "/" ? 1 : root.size() + 1;
  while (at <= dir.size()) {
    const size_t slash = std::min(dir.find('/', at), dir.size());
    chain.names.push_back(dir.substr(at, slash - at));
    at = slash + 1;
  }
  return chain;
}

bool openChain(const DirectoryChain& chain, bool create, std::vector<ScopedFd>& levels,
               std::string& err) {
  levels.clear();
  ScopedFd top;
  if (!openDirectoryFollowingLinks(chain.root, top.out(), err)) {
    // The root and the directories above it are made along a path, as the user named them.
    if (!create) return false;
    if (!makeDirectories(chain.root, 0700, err)) return false;
    if (!openDirectoryFollowingLinks(chain.root, top.out(), err)) return false;
  }
  levels.push_back(std::move(top));
  for (size_t i = 0; i < chain.names.size(); ++i) {
    const std::string shown = chain.pathAt(i + 1);
    const int parent = levels.back().get();
    ScopedFd next;
    if (!openDirectoryAt(parent, chain.names[i], shown, next.out(), err)) {
      // Made when missing; one that another task made a moment before is accepted.
      if (!create || errno != ENOENT) return false;
      if (!makeDirectoryAt(parent, chain.names[i], 0700, shown, err)) return false;
      if (!openDirectoryAt(parent, chain.names[i], shown, next.out(), err)) return false;
    }
    levels.push_back(std::move(next));
  }
  return true;
}

namespace {

// Applies `records` to the directories of `chain`, the i-th record to the i-th directory
// above its last one, reaching each from the root without following a symbolic link. The
// descriptors live only while the action runs. A directory that cannot be reached any more
// gets the line of a time that cannot be set.
void applyUpwards(const DirectoryChain& chain, const std::vector<FileInfo>& records,
                  size_t skipped) {
  if (records.empty()) return;
  std::vector<ScopedFd> levels;
  std::string err;
  openChain(chain, false, levels, err);
  const size_t last = chain.names.size();
  for (size_t i = 0; i < records.size() && i + skipped <= last; ++i) {
    const size_t level = last - skipped - i;
    const std::string dir = chain.pathAt(level);
    if (level < levels.size()) {
      applyOldMetadataToOpenDir(levels[level].get(), dir, records[i]);
    } else {
      mPrint("Cannot change the modification time of directory " + dir + ": " + err);
    }
  }
}

}  // namespace

std::vector<MetadataAction> makePathWithPermissions(const std::string& pathToMake,
                                                    const std::string& sourceDir,
                                                    const std::string& sourceRoot,
                                                    ScopedFd* madeDir, bool ownRoot) {
  const std::string absSourceDir = absPanic(sourceDir);
  const std::string absSourceRoot = absPanic(sourceRoot);
  // The destination mirrors the source chain below the source root, element for element;
  // above that lies the destination tree's root.
  const DirectoryChain source = chainBelow(absSourceRoot, absSourceDir);
  const std::string absPathToMake = absPanic(pathToMake);
  std::string destRoot = absPathToMake;
  for (size_t i = 0; i < source.names.size() && destRoot != "/"; ++i) destRoot = parentOf(destRoot);
  if (ownRoot && destRoot != "/") destRoot = parentOf(destRoot);
  auto chain = std::make_shared<const DirectoryChain>(chainBelow(destRoot, absPathToMake));

  std::string err;
  std::vector<ScopedFd> levels;
  if (!openChain(*chain, true, levels, err)) {
    panic("Cannot create parent directory " + pathToMake + ": " + err);
  }
  if (madeDir != nullptr) *madeDir = std::move(levels.back());
  levels.clear();  // the actions open the chain again when they run

  std::vector<MetadataAction> actions;
  FileInfo sourceInfo;
  if (lstatPath(sourceDir, sourceInfo, err)) {
    actions.push_back([chain, sourceInfo] { applyUpwards(*chain, {sourceInfo}, 0); });
  }
  // The source directory's ancestors up to and including the source root ("/" excepted).
  std::vector<FileInfo> records;
  for (const std::string& ancestor : allParents(sourceDir, parentOf(absPanic(sourceRoot)))) {
    FileInfo info;
    if (!lstatPath(ancestor, info, err)) panic("Cannot stat directory: " + err);
    records.push_back(info);
  }
  actions.push_back([chain, records = std::move(records)] { applyUpwards(*chain, records, 1); });
  return actions;
}

bool targetExistsAt(int dirFd, const std::string& name) {
  FileInfo info;
  std::string err;
  return lstatAt(dirFd, name.c_str(), name, info, err) || errno != ENOENT;
}

void reportExistingTarget(const std::string& target, bool nonstop) {
  if (!nonstop) panic("Target file " + target + " exists. Cannot continue.");
  mPrint("Target file " + target + " exists but nonstop processing is enabled so I'll keep going.");
}
