#include "catalog/tidy.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "catalog/copy_access.h"
#include "console/console.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/paths.h"

namespace {

constexpr char copyPrefix[] = ".twinsel-copy-";

// Removes the unfinished copies below the open directory `dirFd` (shown as `dir`, at `rel`
// below the target root), and adds every directory below it to `dirs`.
void removeUnfinishedCopies(int dirFd, const std::string& dir, const std::string& rel,
                            std::vector<std::string>& dirs) {
  std::vector<std::string> names;
  std::string err;
  if (!readDirectoryNamesFd(dirFd, dir, names, err)) {
    mPrint("Cannot tidy up " + dir + ": " + err);
    return;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = joinPath(dir, name);
    FileInfo info;
    if (!lstatAt(dirFd, name.c_str(), path, info, err)) continue;
    if (info.isDirectory()) {
      const std::string subRel = rel.empty() ? name : rel + "/" + name;
      dirs.push_back(subRel);
      ScopedFd sub;
      if (openDirectoryAt(dirFd, name, path, sub.out(), err)) {
        removeUnfinishedCopies(sub.get(), path, subRel, dirs);
      }
    } else if (info.isRegular() && name.starts_with(copyPrefix)) {
      if (removeFileAt(dirFd, name, path, err)) {
        mPrint("Removed the unfinished copy " + path + ".");
      } else {
        mPrint("Cannot remove the unfinished copy " + path + ": " + err);
      }
    }
  }
}

// Opens the directory `rel` below the open `rootFd` (shown as `root`) one name at a time,
// never through a link.
bool openBelow(int rootFd, const std::string& root, const std::string& rel, ScopedFd& out,
               std::string& err) {
  // The root itself gets a descriptor of its own.
  if (!openDirectoryAt(rootFd, ".", root, out.out(), err)) return false;
  std::string shown = root;
  for (const std::string& name : namesOf(rel)) {
    shown = joinPath(shown, name);
    ScopedFd next;
    if (!openDirectoryAt(out.get(), name, shown, next.out(), err)) return false;
    out = std::move(next);
  }
  return true;
}

// Gives the directories `dirs` (below the open target root) the modes and times of the
// source directories they mirror, as the interrupted run's last step would have: deepest
// first, so that a directory's own time is set after everything below it.
void applySourceDirectories(const RunRow& run, int targetFd, const std::string& target,
                            std::vector<std::string> dirs) {
  std::sort(dirs.begin(), dirs.end(), std::greater<>());
  std::string err;
  for (const std::string& rel : dirs) {
    const std::string shown = rel.empty() ? target : joinPath(target, rel);
    bool found = false;
    FileInfo source;
    for (const std::string& root : run.roots) {
      ScopedFd rootFd, dir;
      if (openDirectoryFollowingLinks(root, rootFd.out(), err) &&
          openBelow(rootFd.get(), root, rel, dir, err) && statFd(dir.get(), root, source, err)) {
        found = true;
        break;
      }
    }
    ScopedFd mirror;
    if (!found) {
      mPrint("Cannot give " + shown + " its mode and time: " + err);
    } else if (!openBelow(targetFd, target, rel, mirror, err) ||
               !setDirectoryModTime(mirror.get(), shown, source.modTime, err) ||
               !changeDirectoryMode(mirror.get(), shown, source.permissions(), err)) {
      mPrint("Cannot give " + shown + " its mode and time: " + err);
    }
  }
}

}  // namespace

void tidyInterruptedRuns(Catalog& catalog) {
  std::vector<RunRow> runs;
  std::string err;
  if (!catalog.runs(runs, err)) {
    mPrint("Error while reading the catalog " + catalog.path() + ": " + err);
    return;
  }
  const std::string boot = bootId();
  for (const RunRow& run : runs) {
    if (run.finished || run.tidied) continue;
    // A run of this boot whose process is still there may be going on.
    if (run.boot == boot && !boot.empty() && processExists(run.pid)) continue;
    const std::string target = absolutePathOf(catalog.folder(), run.target);
    mPrint("Tidying up after the interrupted run " + std::to_string(run.id) + " in " + target +
           ".");
    ScopedFd targetFd;
    if (!openDirectoryFollowingLinks(target, targetFd.out(), err)) {
      mPrint("Cannot tidy up " + target + ": " + err);
    } else {
      // The target root mirrors the source root, as every directory below it mirrors one.
      std::vector<std::string> dirs = {""};
      removeUnfinishedCopies(targetFd.get(), target, "", dirs);
      applySourceDirectories(run, targetFd.get(), target, std::move(dirs));
    }
    if (!catalog.markTidied(run.id, err)) {
      mPrint("Error while writing the catalog " + catalog.path() + ": " + err);
    }
  }
}
