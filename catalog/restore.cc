#include "catalog/restore.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalog/copy_access.h"
#include "console/console.h"
#include "copying/copy_source.h"
#include "engine/filters.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tasks/queue.h"
#include "tasks/tasks.h"
#include "tree/paths.h"

namespace {

// The mode a restored file gets: the recorded one, but a copy that root makes owns root,
// and set-user-ID and set-group-ID bits would let the program run as root.
uint32_t restoredMode(uint32_t recorded) {
  return runningAsRoot() ? recorded & ~uint32_t{06000} : recorded;
}

// A file to put back: `original` is its absolute path when it was backed up, `rel` its path
// below the target, `copies` the known copies of its content, the likeliest intact first.
struct FileToRestore {
  std::string original;
  std::string rel;
  VersionEntry entry;
  std::vector<CopyRow> copies;
};

// What a task that puts files back keeps between them: its own open directories of the
// target and of the backup.
struct Restorer {
  OpenDirectories target;
  CopyOpener backup;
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
  // The restore flushes the target's file system when it ends; the disk starts on this file
  // now, while the next ones are read.
  startWriteback(out.get());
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

// Puts back one file below `targetRoot` from the first of its copies that is intact. Returns
// false where it was not put back (its lines say why).
bool restoreFile(const FileToRestore& file, const std::string& targetRoot, Restorer& restorer) {
  const std::string target = joinPath(targetRoot, file.rel);
  const std::string& original = file.original;
  if (file.copies.empty()) {
    mPrint("No copy of " + original + " is known, so it was not restored.");
    return false;
  }
  std::string err;
  const size_t slash = file.rel.find_last_of('/');
  const int dirFd =
      restorer.target.at(slash == std::string::npos ? "" : file.rel.substr(0, slash), err);
  if (dirFd < 0) {
    mPrint("Failed to restore " + target + ": " + err);
    return false;
  }
  const std::string name = file.rel.substr(slash + 1);
  FileInfo there;
  if (lstatAt(dirFd, name.c_str(), target, there, err)) {
    if (there.isRegular() && holdsDigest(dirFd, name, target, file.entry.digest)) {
      mPrint("Target file " + target + " already holds the contents of " + original +
             ": counted as restored.");
      return true;
    }
    mPrint("Target file " + target + " exists, so " + original + " was not restored.");
    return false;
  }
  for (const CopyRow& copy : file.copies) {
    ScopedFd in;
    FileInfo info;
    std::string from;
    if (!restorer.backup.open(copy.path, in.out(), info, from, err)) {
      mPrint("The copy " + from + " cannot be read: " + err);
      continue;
    }
    bool otherBytes = false;
    if (restoreFrom(in.get(), from, dirFd, name, target, file.entry, otherBytes, err)) {
      mPrint("Restored " + target + " from " + from + ".");
      return true;
    }
    if (errno == EEXIST && !otherBytes) {
      mPrint("Target file " + target + " exists, so " + original + " was not restored.");
      return false;
    }
    mPrint("The copy " + from + " cannot be used: " + err);
  }
  mPrint("No intact copy of " + original + " is left, so it was not restored.");
  return false;
}

// Puts back the files handed to it: one at a time in the calling task where it is given one
// task, else in that many tasks of their own, each restoring whole files with its own open
// directories, so that one file is read while another waits for the disk.
class FileRestorers {
 public:
  FileRestorers(int count, const std::string& folder, const std::string& target);
  FileRestorers(const FileRestorers&) = delete;
  FileRestorers& operator=(const FileRestorers&) = delete;
  // Tasks not waited for (a fatal error on its way out) go on with what they share and end
  // with the process.
  ~FileRestorers() {
    for (std::thread& t : tasks_) t.detach();
  }

  // Puts `file` back now, or hands it to a task, waiting while every task has enough to do.
  void restore(FileToRestore file) {
    if (inline_) {
      if (!restoreFile(file, shared_->target, *inline_)) shared_->incomplete = true;
      return;
    }
    shared_->queue.push(std::move(file));
  }
  // Waits until every file handed over has been dealt with; returns whether each was put
  // back. No file may be handed over after.
  bool finish() {
    shared_->queue.close();
    for (std::thread& t : tasks_) t.join();
    tasks_.clear();
    return !shared_->incomplete;
  }

 private:
  // What the tasks share; each keeps it alive.
  struct Shared {
    Shared(std::string f, std::string t, size_t capacity)
        : folder(std::move(f)), target(std::move(t)), queue(capacity) {}
    const std::string folder;
    const std::string target;
    BoundedQueue<FileToRestore> queue;
    std::atomic<bool> incomplete{false};
  };
  std::shared_ptr<Shared> shared_;
  std::optional<Restorer> inline_;  // set where the calling task restores the files itself
  std::vector<std::thread> tasks_;
};

FileRestorers::FileRestorers(int count, const std::string& folder, const std::string& target)
    : shared_(std::make_shared<Shared>(folder, target, 2 * static_cast<size_t>(count))) {
  if (count <= 1) {
    inline_.emplace(Restorer{OpenDirectories(target, true), CopyOpener(folder)});
    return;
  }
  try {
    for (int i = 0; i < count; ++i) {
      launch(tasks_, [shared = shared_] {
        Restorer own{OpenDirectories(shared->target, true), CopyOpener(shared->folder)};
        while (std::optional<FileToRestore> file = shared->queue.pop()) {
          if (!restoreFile(*file, shared->target, own)) shared->incomplete = true;
        }
      });
    }
  } catch (...) {
    for (std::thread& t : tasks_) t.detach();
    throw;
  }
}

// What a dry run says of `file`; clears `complete` where no copy of it is known.
void sayDryRun(const FileToRestore& file, const std::string& folder, const std::string& target,
               bool& complete) {
  if (file.copies.empty()) {
    mPrint("No copy of " + file.original + " is known, so it was not restored.");
    complete = false;
    return;
  }
  mPrint("Would have restored " + joinPath(target, file.rel) + " from " +
         absolutePathOf(folder, file.copies.front().path) + " but dry-run is enabled.");
}

// The known copies of each content, the likeliest intact first: undamaged ones, the newest
// of those first. Fatal error where the catalog cannot be read.
std::unordered_map<Digest, std::vector<CopyRow>, DigestHash> copiesByContent(Catalog& catalog) {
  std::vector<CopyRow> copies;
  std::string err;
  if (!catalog.allCopies(copies, err)) {
    panic("Error while reading the catalog " + catalog.path() + ": " + err);
  }
  std::unordered_map<Digest, std::vector<CopyRow>, DigestHash> copiesOf;
  for (CopyRow& c : copies) copiesOf[c.digest].push_back(std::move(c));
  for (auto& [digest, list] : copiesOf) {
    std::stable_sort(list.begin(), list.end(), [](const CopyRow& a, const CopyRow& b) {
      return a.damage != b.damage ? a.damage < b.damage : a.run > b.run;
    });
  }
  return copiesOf;
}

// Gives each directory of `dirs` (below the target `target`) its recorded mode and time,
// deepest first, so that a directory's own time is set after everything below it.
void applyDirectoryMetadata(std::vector<std::pair<std::string, VersionEntry>> dirs,
                            const std::string& target, OpenDirectories& open) {
  mPrint("Applying permissions and modification dates to " + std::to_string(dirs.size()) +
         " directories.");
  std::sort(dirs.begin(), dirs.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string err;
  for (const auto& [rel, entry] : dirs) {
    const std::string shown = joinPath(target, rel);
    const int fd = open.at(rel, err);
    if (fd < 0 || !setDirectoryModTime(fd, shown, entry.modTime, err)) {
      mPrint("Cannot change the modification time of directory " + shown + ": " + err);
    }
    if (fd >= 0 && !changeDirectoryMode(fd, shown, restoredMode(entry.mode), err)) {
      mPrint("Cannot chmod directory " + shown + ": " + err);
    }
  }
}

}  // namespace

bool restoreTree(Catalog& catalog, int64_t run, const std::string& root, const std::string& below,
                 const std::string& target, const Settings& settings) {
  std::string err;
  std::vector<VersionRow> tree;
  if (!catalog.treeOf(run, root, below, tree, err)) {
    panic("Error while reading the catalog " + catalog.path() + ": " + err);
  }
  const auto copiesOf = copiesByContent(catalog);
  Settings filters;
  filters.include = settings.include;
  filters.exclude = settings.exclude;
  ScopedFd targetFd;
  if (!settings.dryRun) {
    if (!makeDirectories(target, 0700, err) ||
        !openDirectoryFollowingLinks(target, targetFd.out(), err)) {
      panic("Cannot restore to " + target + ": " + err);
    }
  }
  // Directories are made here, in order, as they come; files below them may be put back
  // sooner by the restorers, which make what they miss the same way.
  OpenDirectories dirs(target, true, std::move(targetFd));
  FileRestorers restorers(settings.dryRun ? 1 : settings.threads, catalog.folder(), target);
  bool complete = true;
  std::vector<std::pair<std::string, VersionEntry>> madeDirs;  // below the target's root
  for (const VersionRow& v : tree) {
    // The path below the folder restored; "" for the folder itself.
    const std::string rel = below.empty()   ? v.path
                            : v.path == below ? ""
                                              : v.path.substr(below.size() + 1);
    if (v.entry.directory) {
      if (!settings.dryRun && dirs.at(rel, err) < 0) {
        mPrint("Failed to restore " + joinPath(target, rel) + ": " + err);
        complete = false;
        continue;
      }
      madeDirs.emplace_back(rel, v.entry);
      continue;
    }
    FileToRestore file;
    file.original = v.path.empty() ? root : joinPath(root, v.path);
    File probe;
    probe.path = file.original;
    probe.modTime = v.entry.modTime;
    if (!passesFilters(probe, filters)) continue;
    // One file asked for goes into the target folder under its own name.
    file.rel = rel.empty() ? file.original.substr(file.original.find_last_of('/') + 1) : rel;
    file.entry = v.entry;
    if (const auto it = copiesOf.find(v.entry.digest); it != copiesOf.end()) {
      file.copies = it->second;
    }
    if (settings.dryRun) {
      sayDryRun(file, catalog.folder(), target, complete);
      continue;
    }
    restorers.restore(std::move(file));
  }
  // Every file is in place before a directory gets its time.
  if (!restorers.finish()) complete = false;
  if (settings.dryRun) return complete;
  if (!madeDirs.empty()) applyDirectoryMetadata(std::move(madeDirs), target, dirs);
  ScopedFd flushFd;
  if (openDirectoryFollowingLinks(target, flushFd.out(), err) &&
      !syncFileSystem(flushFd.get(), target, err)) {
    panic("Failed to restore to " + target + ": " + err);
  }
  return complete;
}
