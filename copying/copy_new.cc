#include "copying/copy_new.h"

#include <cassert>
#include <cerrno>
#include <iterator>

#include "app/console.h"
#include "engine/paths.h"
#include "relocation/mirrored_dirs.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

// The file's path below its root, put below the target root. Both inputs are absolute and
// clean, and the walk guarantees that the file lies in its root (or is the root).
std::string targetPathOf(const std::string& absRoot, const std::string& absFile,
                         const std::string& absTarget) {
  assert(absFile.starts_with(absRoot));
  return joinPath(absTarget, std::string_view(absFile).substr(absRoot.size()));
}

}  // namespace

std::vector<MetadataAction> copyNew(const std::string& sourceRoot, const std::string& filePath,
                                    const std::string& targetRoot, bool dryRun, bool nonstop,
                                  FileSystemsToFlush& written) {
  const std::string absRoot = absPanic(sourceRoot);
  const std::string absFile = absPanic(filePath);
  const std::string target = targetPathOf(absRoot, absFile, absPanic(targetRoot));
  // The blank line goes out with the line it opens, in one write.
  if (dryRun) {
    mPrint("\nWould have copied never seen before file " + absFile + " to " + target +
           " but dry-run is enabled.");
    return {};
  }
  mPrint("\nCopying never seen before file " + absFile + " to " + target + ".");
  ScopedFd targetDir;
  std::vector<MetadataAction> actions =
      makePathWithPermissions(parentOf(target), parentOf(absFile), absRoot, &targetDir);
  // A file given as its own root goes to the target root itself. Then no directory of the
  // source tree lies at or below the root, and the directories above the target root are
  // the user's, not mirrors: they keep their modes and times.
  if (absFile == absRoot) actions.clear();
  const std::string name = target.substr(target.find_last_of('/') + 1);
  // In nonstop mode the copy is still tried; the rename refuses the existing target.
  if (targetExistsAt(targetDir.get(), name)) reportExistingTarget(target, nonstop);
  std::string err;
  if (!copyFileAt(absFile, targetDir.get(), name, target, err)) {
    if (!nonstop) panic("Failed to copy " + absFile + ": " + err);
    mPrint("Failed to copy " + absFile +
           " but nonstop processing is enabled so I'll keep going: " + err);
  }
  written.note(std::move(targetDir), parentOf(target));
  return actions;
}

bool copyFile(const std::string& source, const std::string& target, std::string& err) {
  ScopedFd dir;
  if (!openDirectoryPath(parentOf(target), dir.out(), err)) {
    err = sysErrorText("open", target, errno);
    return false;
  }
  return copyFileAt(source, dir.get(), target.substr(target.find_last_of('/') + 1), target, err);
}

bool copyFileAt(const std::string& source, int dirFd, const std::string& name,
                const std::string& target, std::string& err) {
  FileInfo info;
  if (!statPath(source, info, err)) return false;
  if (!info.isRegular()) {
    err = source + " is not a regular file";
    return false;
  }
  // Never through a symbolic link, and never waiting on what is no longer a regular file.
  ScopedFd in;
  if (!openNoFollowNonBlocking(source, in.out(), info, err)) return false;
  if (!info.isRegular()) {
    err = source + " is not a regular file";
    return false;
  }
  adviseSequential(in.get());
  // Refuse an existing target (even a dangling link) before copying anything; the final
  // rename refuses one that appears meanwhile.
  if (targetExistsAt(dirFd, name)) {
    err = sysErrorText("open", target, EEXIST);
    return false;
  }

  // The copy takes shape under a temporary name beside the target, so that a failure part
  // way never leaves a truncated file that looks like a finished backup.
  ScopedFd out;
  ScopedTemporary temp;
  temp.dirFd = dirFd;
  if (!createTemporaryAt(dirFd, ".twinsel-copy-", parentOf(target), 0700, out.out(), temp.path,
                         err)) {
    err = sysErrorText("open", target, errno);
    return false;
  }
  std::vector<char> buffer;  // used only where the kernel cannot copy
  if (!copyContents(in.get(), source, out.get(), target, buffer, err)) return false;
  // The command flushes its file systems when it ends; the disk starts on this file now,
  // while the next ones are hashed.
  startWriteback(out.get());
  // Times before mode; both after the contents, whose writing would change the time.
  std::string metaErr;
  if (!setModTimeFd(out.get(), target, info.modTime, metaErr)) {
    mPrint("Cannot change the modification time of file " + target + ": " + metaErr);
  }
  if (!changeModeFd(out.get(), target, info.permissions(), metaErr)) {
    mPrint("Cannot chmod file " + target + ": " + metaErr);
  }
  // A network file system may report a failed write only now.
  if (!closeFdChecked(out.release(), target, err)) return false;
  if (!renameNoReplaceAt(dirFd, temp.path, dirFd, name, temp.path, target, err)) {
    err = sysErrorText("rename", target, errno);
    return false;
  }
  temp.placed = true;
  return true;
}

void flushCopies(FileSystemsToFlush& written, const std::string& targetRoot, bool nonstop) {
  std::string err;
  if (written.flush(err)) return;
  const std::string target = absPanic(targetRoot);
  if (!nonstop) panic("Failed to copy to " + target + ": " + err);
  mPrint("Failed to copy to " + target + " but nonstop processing is enabled so I'll keep going: " +
         err);
}

void decideCopy(const FileAndDir& file, const FileTable& state, std::shared_mutex& stateLock,
                const std::string& copyTarget, bool firstCopyOnly, const Settings& settings,
                CommandWork& work) {
  const Digest& digest = file.file.hash;
  if (lookUp(state, stateLock, digest)) return;
  if (firstCopyOnly && work.local.contains(digest)) return;
  std::vector<MetadataAction> actions =
      copyNew(file.dir, file.file.path, copyTarget, settings.dryRun, settings.nonstop,
              work.written);
  work.pending.insert(work.pending.end(), std::make_move_iterator(actions.begin()),
                      std::make_move_iterator(actions.end()));
  // Also after a failure in nonstop mode: the content counts as handled.
  work.local.insert_or_assign(digest, file);
}
