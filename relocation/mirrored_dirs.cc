/*
 * Creates destination directory chains that take on a source chain's modes and modification times,
 * plus the path and status helpers that moving shares. makePathWithPermissions makes the chain at
 * once with mode 0700 and records the source metadata immediately. It returns closures that apply
 * that metadata later through applyOldMetadataToDir, so the chain stays writable until the caller
 * runs them.
 */
#include "relocation/mirrored_dirs.h"

#include <cerrno>
#include <utility>

#include "app/console.h"
#include "engine/paths.h"

std::string absPanic(const std::string& path) {
  if (!path.empty() && path.front() == '/') return cleanPath(path);
  std::string cwd;
  std::string err;
  if (!currentDirectory(cwd, err)) panic("Unexpected error while finding absolute path: " + err);
  return joinPath(cwd, path);
}

std::vector<std::string> allParents(const std::string& path, const std::string& limit) {
  const std::string absPath = absPanic(path);
  const std::string absLimit = absPanic(limit);
  std::vector<std::string> parents;
  // When path and limit are the same, nothing lies between them; the loop below would otherwise
  // start above the limit.
  if (absPath == absLimit) return parents;
  // Example: path /r/a/b/f with limit /r gives /r/a/b, then /r/a, and stops when the parent
  // reaches /r.
  for (std::string current = parentOf(absPath); current != absLimit;
       current = parentOf(current)) {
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

namespace {

// The chain action: the i-th record goes to the i-th ancestor of the destination directory,
// nearest first. The ancestors are worked out now, so the action only applies.
MetadataAction chainAction(const std::string& pathToMake, const std::vector<FileInfo>& records) {
  // Example: pathToMake /x/d/a/b with records for /r/a and /r sends the record of /r/a to /x/d/a
  // and the record of /r to /x/d.
  std::vector<std::pair<std::string, FileInfo>> targets;
  std::string dir = pathToMake;
  for (const FileInfo& record : records) {
    dir = parentOf(dir);
    targets.emplace_back(dir, record);
  }
  return [targets = std::move(targets)] {
    for (const auto& [dir, record] : targets) applyOldMetadataToDir(dir, record);
  };
}

}  // namespace

std::vector<MetadataAction> makePathWithPermissions(const std::string& pathToMake,
                                                    const std::string& sourceDir,
                                                    const std::string& sourceRoot) {
  std::string err;
  // Mode 0700 keeps new directories writable for the owner until the returned actions run and give
  // them the recorded modes.
  if (!makeDirectories(pathToMake, 0700, err)) {
    panic("Cannot create parent directory " + pathToMake + ": " + err);
  }
  std::vector<MetadataAction> actions;
  FileInfo sourceInfo;
  if (lstatPath(sourceDir, sourceInfo, err)) {
    actions.push_back([pathToMake, sourceInfo] { applyOldMetadataToDir(pathToMake, sourceInfo); });
  }
  // The source directory's ancestors up to and including the source root ("/" excepted).
  std::vector<FileInfo> records;
  // The limit is the root's parent, so the root itself is recorded. For sourceDir /r/a/b and root
  // /r the records are /r/a then /r, taken before any move can empty and remove them.
  for (const std::string& ancestor : allParents(sourceDir, parentOf(absPanic(sourceRoot)))) {
    FileInfo info;
    if (!lstatPath(ancestor, info, err)) panic("Cannot stat directory: " + err);
    records.push_back(info);
  }
  actions.push_back(chainAction(pathToMake, records));
  return actions;
}

bool targetExists(const std::string& target) {
  FileInfo info;
  std::string err;
  // A dangling link fails with ENOENT and counts as absent; any other failure, such as a denied
  // search, counts as present.
  return statPath(target, info, err) || errno != ENOENT;
}

void reportExistingTarget(const std::string& target, bool nonstop) {
  if (!nonstop) panic("Target file " + target + " exists. Cannot continue.");
  mPrint("Target file " + target + " exists but nonstop processing is enabled so I'll keep going.");
}
