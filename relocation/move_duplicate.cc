#include "relocation/move_duplicate.h"

#include <cerrno>

#include "console/console.h"
#include "engine/freshness.h"
#include "report/command_log.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/duplicates_tree.h"
#include "tree/mirrored_dirs.h"
#include "tree/paths.h"

namespace {

// The last element of a clean path.
std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

// Renames `name` from `fromDir` to `toDir`, never replacing anything; one of the two is the
// file's open parent `parentFd`, recorded as `parentInfo`. A parent that lacks the owner's
// write permission is opened (0700) only when the rename fails for lack of permission, for
// the retry, and is given its recorded mode back at once: a run that needs no opening
// (root's) never changes the parent's mode, and a killed run can leave it changed only
// around the retry.
bool renameOpeningParent(int fromDir, int toDir, const std::string& name,
                         const std::string& fromShown, const std::string& toShown, int parentFd,
                         const std::string& parent, const FileInfo& parentInfo,
                         std::string& err) {
  if (renameNoReplaceAt(fromDir, name, toDir, name, fromShown, toShown, err)) return true;
  if ((errno != EACCES && errno != EPERM) || (parentInfo.mode & 0200) != 0) return false;
  std::string openErr;
  if (!changeDirectoryMode(parentFd, parent, 0700, openErr)) return false;
  const bool moved = renameNoReplaceAt(fromDir, name, toDir, name, fromShown, toShown, err);
  const int moveErrno = errno;
  std::string restoreErr;
  if (!changeDirectoryMode(parentFd, parent, parentInfo.permissions(), restoreErr)) {
    mPrint("Failed to restore parent directory permissions: " + restoreErr);
  }
  errno = moveErrno;
  return moved;
}

// Removes the directories that the move left empty, from the last level of `chain` upwards,
// never its root, and gives each directory above a removed one its modification time back.
// Each is reached through the open directory above it, never through a symbolic link.
void removeEmptyDirectories(const DirectoryChain& chain, std::vector<ScopedFd>& levels,
                            const CommandLog* log) {
  for (size_t level = levels.size() - 1; level > 0; --level) {
    const std::string up = chain.pathAt(level - 1);
    FileInfo upInfo;
    std::string err;
    if (!statFd(levels[level - 1].get(), up, upInfo, err)) {
      panic("Cannot stat " + up + ": " + err);
    }
    const std::string dir = chain.pathAt(level);
    if (!removeDirectoryAt(levels[level - 1].get(), chain.names[level - 1], dir, err)) return;
    printPerFile(log, "Removed now-empty directory " + dir);
    reapplyModTimeOpenDir(levels[level - 1].get(), up, upInfo);
  }
}

// The lines of a move refused because the file, or the copy that stays, changed after its
// contents were read.
std::string changedFileLine(const std::string& file) {
  return file + " changed after its contents were read, so it was not moved.";
}
std::string changedKeptLine(const std::string& keptPath, const std::string& file) {
  return absPanic(keptPath) + " changed after its contents were read, so " + file +
         " was not moved.";
}

// Whether the copy that stays (null: none to check) is still in the version in which its bytes
// were read. `movedNow`, the file just moved, may be another hard link of it, whose move set
// the change time they share.
bool keptUnchanged(const File* kept, const MovedVersions& moves, const FileInfo* movedNow) {
  if (kept == nullptr || kept->readAs.size < 0) return true;
  FileInfo now;
  std::string err;
  if (!lstatPath(kept->path, now, err)) return false;
  return unchangedSinceRead(kept->readAs, now, moves) ||
         (movedNow != nullptr && FileVersion::of(now) == FileVersion::of(*movedNow));
}

// A failure to move that ends the program, or in nonstop mode a line.
void reportFailedMove(const std::string& file, const std::string& err, bool nonstop,
                      CommandLog* log) {
  if (!nonstop) panic("Failed to move " + file + ": " + err);
  const std::string line =
      "Failed to move " + file + " but nonstop processing is enabled so I'll keep going: " + err;
  mPrint(line);
  if (log != nullptr) log->failed(file, line);
}

// An existing target refused in nonstop mode: one failure for the log.
void noteExistingTarget(CommandLog* log, const std::string& file, const std::string& target) {
  if (log == nullptr) return;
  log->failed(file, "Target file " + target +
                        " exists but nonstop processing is enabled so I'll keep going.");
}

// A move made (or, in a dry run, to be made), for the log.
void noteMove(const MoveCheck& check, const std::string& file, const std::string& keptText,
              const std::string& target) {
  if (check.log == nullptr) return;
  const bool loaded = check.kept != nullptr && check.kept->readAs.size < 0;
  const std::string kept = check.kept != nullptr ? check.kept->path : keptText;
  const int64_t size = check.readAs != nullptr ? check.readAs->size : 0;
  const Digest none{};
  check.log->moved(file, kept, loaded, target, size,
                   check.digest != nullptr ? *check.digest : none);
}

}  // namespace

bool unchangedSinceRead(const FileVersion& readAs, const FileInfo& now,
                        const MovedVersions& moved) {
  if (stillAsRead(readAs, now)) return true;
  const auto it = moved.find({now.device, now.inode});
  return now.isRegular() && it != moved.end() && it->second.before == readAs &&
         it->second.after == FileVersion::of(now);
}

std::vector<MetadataAction> moveDuplicate(const std::string& root, const std::string& filePath,
                                          const std::string& keptText, bool dryRun, bool nonstop,
                                          const MoveCheck& check) {
  const std::string absRoot = absPanic(root);
  const std::string file = absPanic(filePath);
  const std::string target = duplicatesTreePath(absRoot, file);
  // The blank line goes out with the line it opens, in one write.
  if (dryRun) {
    printPerFile(check.log, "\n" + file + " is the same as " + keptText +
                                ". I would have tried to move it to " + target +
                                " but dry-run is enabled.");
    noteMove(check, file, keptText, target);
    return {};
  }
  printPerFile(check.log,
               "\n" + file + " is the same as " + keptText + ". Moving it to " + target + ".");

  const std::string parent = parentOf(file);
  ScopedFd targetDir;
  std::vector<MetadataAction> actions =
      makePathWithPermissions(parentOf(target), parent, absRoot, &targetDir, /*ownRoot=*/true);
  const std::string name = nameOf(file);
  if (targetExistsAt(targetDir.get(), name)) {
    reportExistingTarget(target, nonstop);
    noteExistingTarget(check.log, file, target);
    return actions;
  }

  // The directory the walk listed, reached from the root without following a symbolic
  // link: one swapped for a link since then is never the one changed.
  const DirectoryChain source = chainBelow(absRoot, parent);
  std::vector<ScopedFd> levels;
  std::string err;
  if (!openChain(source, false, levels, err)) {
    reportFailedMove(file, err, nonstop, check.log);
    return actions;
  }
  FileInfo parentInfo;
  if (!statFd(levels.back().get(), parent, parentInfo, err)) {
    panic("Cannot stat " + parent + ": " + err);
  }
  // The bytes found equal were those of the file in the version `readAs`: a file written,
  // replaced or renamed over since then is not the copy it was found to be. One that is gone
  // is left to the rename, which reports it as before. The same holds for the copy that
  // stays, whose bytes this one was found equal to.
  const MovedVersions noMoves;
  const MovedVersions& moves = check.moved != nullptr ? *check.moved : noMoves;
  const bool guarded = check.readAs != nullptr && check.readAs->size >= 0;
  FileInfo seen;
  std::string statErr;
  const bool found = guarded && lstatAt(levels.back().get(), name.c_str(), file, seen, statErr);
  if (found && !unchangedSinceRead(*check.readAs, seen, moves)) {
    mPrint(changedFileLine(file));
    if (check.log != nullptr) check.log->leftChanged(file, changedFileLine(file));
    return actions;
  }
  if (!keptUnchanged(check.kept, moves, nullptr)) {
    mPrint(changedKeptLine(check.kept->path, file));
    if (check.log != nullptr) check.log->leftChanged(file, changedKeptLine(check.kept->path, file));
    return actions;
  }
  const int parentFd = levels.back().get();
  const bool renamedOk = renameOpeningParent(parentFd, targetDir.get(), name, file, target,
                                             parentFd, parent, parentInfo, err);
  if (!renamedOk) {
    // Something appeared at the target after the check: it is kept, exactly as above.
    if (errno == EEXIST) {
      reportExistingTarget(target, nonstop);
      noteExistingTarget(check.log, file, target);
      return actions;
    }
    reportFailedMove(file, err, nonstop, check.log);
  } else {
    // Between the checks and the rename the file, or the copy that stays, may have changed:
    // the entry moved is looked at again, and the copy that stays, and a move that no longer
    // holds is taken back. Its source directories then stay, whatever they hold.
    FileInfo after;
    const bool moved = lstatAt(targetDir.get(), name.c_str(), target, after, statErr);
    const bool fileChanged = guarded && (!found || !moved || !sameFileAfterItsRename(seen, after));
    // A copy that stays by the very name moved (a tree cleaned against its own scan) is
    // the file just looked at.
    const bool keptChanged = !fileChanged &&
                             (check.kept == nullptr || absPanic(check.kept->path) != file) &&
                             !keptUnchanged(check.kept, moves, moved ? &after : nullptr);
    if (fileChanged || keptChanged) {
      std::string line;
      if (renameOpeningParent(targetDir.get(), parentFd, name, target, file, parentFd, parent,
                              parentInfo, err)) {
        line = fileChanged ? changedFileLine(file) : changedKeptLine(check.kept->path, file);
      } else {
        // Something took the name in the meantime: what was moved stays where it is now.
        line = (fileChanged ? file : absPanic(check.kept->path)) +
               " changed after its contents were read, and " +
               (fileChanged ? std::string("what was moved") : file) + " could not be put back (" +
               err + "), so it stays at " + target + ".";
      }
      mPrint(line);
      if (check.log != nullptr) check.log->leftChanged(file, line);
      reapplyModTimeOpenDir(parentFd, parent, parentInfo);
      return actions;
    }
    if (guarded && check.moved != nullptr && moved) {
      (*check.moved)[{after.device, after.inode}] =
          MovedVersion{*check.readAs, FileVersion::of(after)};
    }
  }
  if (renamedOk) noteMove(check, file, keptText, target);
  reapplyModTimeOpenDir(levels.back().get(), parent, parentInfo);
  removeEmptyDirectories(source, levels, check.log);
  return actions;
}
