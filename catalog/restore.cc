#include "catalog/restore.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <vector>

#include "catalog/copy_access.h"
#include "console/console.h"
#include "copying/copy_source.h"
#include "engine/filters.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/paths.h"

namespace {

// The open directories of the target from its root down to the one last asked for, each
// made (mode 0700) where missing and reached without following a link.
class TargetDirs {
 public:
  TargetDirs(std::string root, ScopedFd rootFd) : root_(std::move(root)) {
    levels_.push_back({"", std::move(rootFd)});
  }
  // The open directory `rel` (below the root; "" for the root), or -1 with `err` set.
  int at(const std::string& rel, std::string& err) {
    while (levels_.size() > 1 && !(rel == levels_.back().rel ||
                                   (rel.starts_with(levels_.back().rel) &&
                                    rel[levels_.back().rel.size()] == '/'))) {
      levels_.pop_back();
    }
    const std::string& top = levels_.back().rel;
    const std::vector<std::string> names = namesOf(rel.substr(top.size()));
    std::string path = top;
    for (const std::string& name : names) {
      path += path.empty() ? name : "/" + name;
      const std::string shown = joinPath(root_, path);
      ScopedFd next;
      if (!makeDirectoryAt(levels_.back().fd.get(), name, 0700, shown, err) ||
          !openDirectoryAt(levels_.back().fd.get(), name, shown, next.out(), err)) {
        return -1;
      }
      levels_.push_back({path, std::move(next)});
    }
    return levels_.back().fd.get();
  }

 private:
  struct Level {
    std::string rel;
    ScopedFd fd;
  };
  const std::string root_;
  std::vector<Level> levels_;
};

// The mode a restored file gets: the recorded one, but a copy that root makes owns root,
// and set-user-ID and set-group-ID bits would let the program run as root.
uint32_t restoredMode(uint32_t recorded) {
  return runningAsRoot() ? recorded & ~uint32_t{06000} : recorded;
}

struct Progress {
  bool complete = true;
  std::vector<std::pair<std::string, VersionEntry>> dirs;  // below the target's root
};

// Whether the existing regular file `name` of `dirFd` holds the bytes of `digest`.
bool holdsDigest(int dirFd, const std::string& name, const std::string& shown,
                 const Digest& digest) {
  ScopedFd found;
  FileInfo info;
  std::string err;
  Digest held;
  return openNoFollowNonBlockingAt(dirFd, name.c_str(), shown, found.out(), info, err) &&
         info.isRegular() && digestOfFile(found.get(), shown, held, err) && held == digest;
}

// Copies the copy `in` (shown as `from`) to `name` in `dirFd` (shown as `target`) under a
// temporary name, and renames it into place only where its bytes have `digest`. False with
// `err` set; `otherBytes` tells a copy that holds other bytes.
bool restoreFrom(int in, const std::string& from, int dirFd, const std::string& name,
                 const std::string& target, const VersionEntry& entry, bool& otherBytes,
                 std::string& err) {
  otherBytes = false;
  ScopedFd out;
  ScopedTemporary temp;
  temp.dirFd = dirFd;
  if (!createTemporaryAt(dirFd, ".twinsel-restore-", parentOf(target), 0700, out.out(),
                         temp.path, err)) {
    return false;
  }
  Digest digest;
  if (!copyWithDigest(in, from, out.get(), target, digest, err)) return false;
  if (digest != entry.digest) {
    otherBytes = true;
    err = from + " holds other bytes than were backed up";
    return false;
  }
  std::string metaErr;
  if (!setModTimeFd(out.get(), target, entry.modTime, metaErr)) {
    mPrint("Cannot change the modification time of file " + target + ": " + metaErr);
  }
  if (!changeModeFd(out.get(), target, restoredMode(entry.mode), metaErr)) {
    mPrint("Cannot chmod file " + target + ": " + metaErr);
  }
  if (!closeFdChecked(out.release(), target, err)) return false;
  if (!renameNoReplaceAt(dirFd, temp.path, dirFd, name, temp.path, target, err)) return false;
  temp.placed = true;
  return true;
}

// Puts back one file, `original` (its absolute path when it was backed up), at `rel` below
// the target.
void restoreFile(const Catalog& catalog, const std::vector<CopyRow>& copies,
                 const std::string& original, const std::string& rel, const VersionEntry& entry,
                 const std::string& targetRoot, TargetDirs& dirs, bool dryRun,
                 Progress& progress) {
  const std::string target = joinPath(targetRoot, rel);
  if (copies.empty()) {
    mPrint("No copy of " + original + " is known, so it was not restored.");
    progress.complete = false;
    return;
  }
  if (dryRun) {
    mPrint("Would have restored " + target + " from " +
           absolutePathOf(catalog.folder(), copies.front().path) + " but dry-run is enabled.");
    return;
  }
  std::string err;
  const size_t slash = rel.find_last_of('/');
  const int dirFd = dirs.at(slash == std::string::npos ? "" : rel.substr(0, slash), err);
  if (dirFd < 0) {
    mPrint("Failed to restore " + target + ": " + err);
    progress.complete = false;
    return;
  }
  const std::string name = rel.substr(rel.find_last_of('/') + 1);
  FileInfo there;
  if (lstatAt(dirFd, name.c_str(), target, there, err)) {
    if (there.isRegular() && holdsDigest(dirFd, name, target, entry.digest)) {
      mPrint("Target file " + target + " already holds the contents of " + original +
             ": counted as restored.");
      return;
    }
    mPrint("Target file " + target + " exists, so " + original + " was not restored.");
    progress.complete = false;
    return;
  }
  for (const CopyRow& copy : copies) {
    ScopedFd in;
    FileInfo info;
    std::string from;
    if (!openCopy(catalog.folder(), copy.path, in.out(), info, from, err)) {
      mPrint("The copy " + from + " cannot be read: " + err);
      continue;
    }
    bool otherBytes = false;
    if (restoreFrom(in.get(), from, dirFd, name, target, entry, otherBytes, err)) {
      mPrint("Restored " + target + " from " + from + ".");
      return;
    }
    if (errno == EEXIST && !otherBytes) {
      mPrint("Target file " + target + " exists, so " + original + " was not restored.");
      progress.complete = false;
      return;
    }
    mPrint("The copy " + from + " cannot be used: " + err);
  }
  mPrint("No intact copy of " + original + " is left, so it was not restored.");
  progress.complete = false;
}

}  // namespace

bool restoreTree(Catalog& catalog, int64_t run, const std::string& root,
                 const std::string& below, const std::string& target, const Settings& settings) {
  std::string err;
  std::vector<VersionRow> tree;
  std::vector<CopyRow> copies;
  if (!catalog.treeOf(run, root, below, tree, err) || !catalog.allCopies(copies, err)) {
    panic("Error while reading the catalog " + catalog.path() + ": " + err);
  }
  std::unordered_map<Digest, std::vector<CopyRow>, DigestHash> copiesOf;
  for (CopyRow& c : copies) copiesOf[c.digest].push_back(std::move(c));
  for (auto& [digest, list] : copiesOf) {
    std::stable_sort(list.begin(), list.end(), [](const CopyRow& a, const CopyRow& b) {
      return a.damage != b.damage ? a.damage < b.damage : a.run > b.run;
    });
  }

  Settings filters;
  filters.include = settings.include;
  filters.exclude = settings.exclude;
  Progress progress;
  ScopedFd targetFd;
  if (!settings.dryRun) {
    if (!makeDirectories(target, 0700, err) ||
        !openDirectoryPath(target, targetFd.out(), err)) {
      panic("Cannot restore to " + target + ": " + err);
    }
  }
  TargetDirs dirs(target, std::move(targetFd));
  const std::vector<CopyRow> none;
  for (const VersionRow& v : tree) {
    // The path below the folder restored; "" for the folder itself.
    const std::string rel = below.empty()   ? v.path
                            : v.path == below ? ""
                                              : v.path.substr(below.size() + 1);
    if (v.entry.directory) {
      if (!settings.dryRun && dirs.at(rel, err) < 0) {
        mPrint("Failed to restore " + joinPath(target, rel) + ": " + err);
        progress.complete = false;
        continue;
      }
      progress.dirs.emplace_back(rel, v.entry);
      continue;
    }
    const std::string original = v.path.empty() ? root : joinPath(root, v.path);
    File probe;
    probe.path = original;
    probe.modTime = v.entry.modTime;
    if (!passesFilters(probe, filters)) continue;
    const auto it = copiesOf.find(v.entry.digest);
    // One file asked for goes into the target folder under its own name.
    const std::string at = rel.empty() ? original.substr(original.find_last_of('/') + 1) : rel;
    restoreFile(catalog, it == copiesOf.end() ? none : it->second, original, at, v.entry,
                target, dirs, settings.dryRun, progress);
  }
  if (!settings.dryRun && !progress.dirs.empty()) {
    mPrint("Applying permissions and modification dates to " +
           std::to_string(progress.dirs.size()) + " directories.");
    // Deepest first, so that a directory's own time is set after everything below it.
    std::sort(progress.dirs.begin(), progress.dirs.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [rel, entry] : progress.dirs) {
      const std::string shown = joinPath(target, rel);
      const int fd = dirs.at(rel, err);
      if (fd < 0 || !setDirectoryModTime(fd, shown, entry.modTime, err)) {
        mPrint("Cannot change the modification time of directory " + shown + ": " + err);
      }
      if (fd >= 0 && !changeDirectoryMode(fd, shown, restoredMode(entry.mode), err)) {
        mPrint("Cannot chmod directory " + shown + ": " + err);
      }
    }
  }
  if (!settings.dryRun) {
    ScopedFd flushFd;
    if (openDirectoryPath(target, flushFd.out(), err) &&
        !syncFileSystem(flushFd.get(), target, err)) {
      panic("Failed to restore to " + target + ": " + err);
    }
  }
  return progress.complete;
}
