#include "copying/copy_new.h"

#include <cassert>
#include <cerrno>
#include <iterator>

#include "console/console.h"
#include "copying/copy_source.h"
#include "engine/freshness.h"
#include "report/command_log.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/mirrored_dirs.h"
#include "tree/paths.h"

namespace {

// The file's path below its root, put below the target root. Both inputs are absolute and
// clean, and the walk guarantees that the file lies in its root (or is the root).
std::string targetPathOf(const std::string& absRoot, const std::string& absFile,
                         const std::string& absTarget) {
  assert(absFile.starts_with(absRoot));
  return joinPath(absTarget, std::string_view(absFile).substr(absRoot.size()));
}

// Whether the existing file `name` of `dirFd` (shown as `target`) is another file that holds
// exactly the bytes of the open source `in` (status `source`, shown as `shown`), whose hashed
// content is `digest`: both are read whole and compared by their digests, never by names,
// sizes or times. Anything that is not a regular file, or cannot be read, holds other bytes;
// the source itself, or a hard link of it, is no copy of it.
bool holdsBytesOf(int dirFd, const std::string& name, const std::string& target, int in,
                  const FileInfo& source, const std::string& shown, const Digest& digest) {
  ScopedFd found;
  FileInfo info;
  std::string err;
  if (!openNoFollowNonBlockingAt(dirFd, name.c_str(), target, found.out(), info, err) ||
      !info.isRegular() || (info.device == source.device && info.inode == source.inode)) {
    return false;
  }
  Digest held, now;
  return digestOfFile(found.get(), target, held, err) && held == digest &&
         digestOfFile(in, shown, now, err) && now == digest;
}

// The mode a copy of a file with status `source` gets, the copy being the open file `out`.
// Only a file owned by its own owner and group keeps set-user-ID and set-group-ID bits, as
// the system itself clears them when a file changes hands: a copy that root makes of a
// user's set-user-ID program must not run as root.
uint32_t modeOfCopy(int out, const FileInfo& source) {
  const uint32_t mode = source.permissions();
  constexpr uint32_t setIds = 06000;
  if ((mode & setIds) == 0) return mode;
  FileInfo copy;
  std::string err;
  if (statFd(out, "", copy, err) && copy.owner == source.owner && copy.group == source.group) {
    return mode;
  }
  return mode & ~setIds;
}

// A copy that failed, for the log: a file that changed after it was hashed is left, as a
// cleanup leaves one; anything else is a failure.
void noteFailedCopy(CommandLog& log, const std::string& absFile, const std::string& err,
                    const std::string& line) {
  if (err == absFile + " changed after it was hashed") {
    log.leftChanged(absFile, line);
  } else {
    log.failed(absFile, line);
  }
}

}  // namespace

std::optional<std::string> sameDirectoryRefusal(const std::string& sourceRoot,
                                                const std::string& targetRoot) {
  FileInfo source, target;
  std::string err;
  if (!statPath(sourceRoot, source, err) || !source.isDirectory() ||
      !statPath(targetRoot, target, err) || source.device != target.device ||
      source.inode != target.inode) {
    return std::nullopt;
  }
  return "Cannot copy " + sourceRoot + " to " + targetRoot + ": they are the same directory.";
}

std::vector<MetadataAction> copyNew(const FileAndDir& file, const std::string& targetRoot,
                                    bool dryRun, bool nonstop, FileSystemsToFlush& written,
                                    std::optional<Digest>& copied, CommandLog* log,
                                    std::string* placedAt) {
  copied.reset();
  const std::string absRoot = absPanic(file.root);
  const std::string absFile = absPanic(file.file.path);
  const std::string absTarget = absPanic(targetRoot);
  const std::string target = targetPathOf(absRoot, absFile, absTarget);
  // The source's own files are no copies of themselves, under whatever name they are reached.
  if (std::optional<std::string> refusal = sameDirectoryRefusal(absRoot, absTarget)) {
    panic(*refusal);
  }
  // The blank line goes out with the line it opens, in one write.
  if (dryRun) {
    printPerFile(log, "\nWould have copied never seen before file " + absFile + " to " + target +
                          " but dry-run is enabled.");
    copied = file.file.key;
    if (log != nullptr) log->copied(absFile, target, file.file.readAs.size, file.file.key);
    return {};
  }
  printPerFile(log, "\nCopying never seen before file " + absFile + " to " + target + ".");
  // The source is opened before anything is made for it: one that is gone by now leaves
  // nothing behind in the target.
  std::string err;
  ScopedFd in;
  FileInfo info;
  bool vanished = false;
  const bool opened =
      openSource(absRoot, absFile, file.file.readAs, in.out(), info, vanished, err);
  if (vanished) {
    const std::string line = absFile + " vanished before it was copied.";
    mPrint(line);
    if (log != nullptr) log->leftChanged(absFile, line);
    return {};
  }
  ScopedFd targetDir;
  std::vector<MetadataAction> actions =
      makePathWithPermissions(parentOf(target), parentOf(absFile), absRoot, &targetDir);
  // A file given as its own root goes to the target root itself. Then no directory of the
  // source tree lies at or below the root, and the directories above the target root are
  // the user's, not mirrors: they keep their modes and times.
  if (absFile == absRoot) actions.clear();
  const std::string name = target.substr(target.find_last_of('/') + 1);
  if (targetExistsAt(targetDir.get(), name)) {
    if (opened &&
        holdsBytesOf(targetDir.get(), name, target, in.get(), info, absFile, file.file.key)) {
      printPerFile(log, "Target file " + target + " already holds the contents of " + absFile +
                            ": counted as copied.");
      copied = file.file.key;
      if (placedAt != nullptr) *placedAt = target;
      if (log != nullptr) log->countedCopy(absFile, target, info.size, file.file.key);
      written.note(std::move(targetDir), parentOf(target));  // an interrupted run's copy
      return actions;
    }
    // In nonstop mode the copy is still tried; it refuses the existing target.
    reportExistingTarget(target, nonstop);
  }
  Digest digest{};
  if (opened && copyOpenFile(in.get(), info, absFile, targetDir.get(), name, target, digest, err)) {
    // The copy's own bytes are what its target holds. Where they differ from the bytes that
    // were hashed (the file changed within one tick of the clock that stamps its changes,
    // so that its status looked the same), their digest is recorded: never the old one,
    // of which no copy exists.
    copied = digest;
    if (placedAt != nullptr) *placedAt = target;
    if (log != nullptr) log->copied(absFile, target, info.size, digest);
  } else {
    if (!nonstop) panic("Failed to copy " + absFile + ": " + err);
    const std::string line =
        "Failed to copy " + absFile + " but nonstop processing is enabled so I'll keep going: " + err;
    mPrint(line);
    if (log != nullptr) noteFailedCopy(*log, absFile, err, line);
  }
  written.note(std::move(targetDir), parentOf(target));
  return actions;
}

bool copyFile(const std::string& source, const std::string& target, std::string& err) {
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
  ScopedFd dir;
  if (!openDirectoryFollowingLinks(parentOf(target), dir.out(), err)) {
    err = sysErrorText("open", target, errno);
    return false;
  }
  Digest digest;
  return copyOpenFile(in.get(), info, source, dir.get(),
                      target.substr(target.find_last_of('/') + 1), target, digest, err);
}

bool copyOpenFile(int in, const FileInfo& info, const std::string& source, int dirFd,
                  const std::string& name, const std::string& target, Digest& digest,
                  std::string& err) {
  adviseSequential(in);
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
  // Hashed as it is copied: the copy reads every byte anyway.
  if (!copyWithDigest(in, source, out.get(), target, digest, err)) return false;
  // The command flushes its file systems when it ends; the disk starts on this file now,
  // while the next ones are hashed.
  startWriteback(out.get());
  // Times before mode; both after the contents, whose writing would change the time.
  std::string metaErr;
  if (!setModTimeFd(out.get(), target, info.modTime, metaErr)) {
    mPrint("Cannot change the modification time of file " + target + ": " + metaErr);
  }
  if (!changeModeFd(out.get(), target, modeOfCopy(out.get(), info), metaErr)) {
    mPrint("Cannot chmod file " + target + ": " + metaErr);
  }
  // A network file system may report a failed write only now.
  if (!closeFdChecked(out.release(), target, err)) return false;
  // Bytes read while the file was written to may be a version that never existed: the copy
  // stands only if the file is still in the version its bytes were read in.
  FileInfo now;
  if (!statFd(in, source, now, err)) return false;
  if (!stillAsRead(FileVersion::of(info), now)) {
    err = source + " changed after it was hashed";
    return false;
  }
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
