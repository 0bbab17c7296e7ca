#pragma once
// Copying never-seen files into a target tree, and the copy-mode decision.

#include <optional>
#include <string>
#include <vector>

#include "engine/records.h"
#include "sys/at.h"
#include "tree/mirrored_dirs.h"

// The line that refuses a copy from the directory `sourceRoot` into `targetRoot` when both
// are one directory (the same device and inode, found following links, since the user typed
// both: a link to the source, a bind mount of it, or a path through a link to "."), or
// nothing. Paths are shown as given.
std::optional<std::string> sameDirectoryRefusal(const std::string& sourceRoot,
                                                const std::string& targetRoot);

// Copies the hashed file `file` (found under its root `file.dir`) to the same relative path
// below `targetRoot`, never replacing anything, and returns the pending directory-metadata
// actions of the target chain (none in dry-run mode). Prints the copy's lines with absolute
// paths. The source is read only where it is still as it was when it was hashed
// (file.file.readAs), reached from its root without following a link. A target that holds the very bytes of the
// source already (left by an interrupted run) counts as the copy, with a line that says so;
// any other existing target, or a failed copy, is fatal unless `nonstop` turns it into lines;
// a target chain that cannot be made is always fatal. A file that is its own root is copied
// to the target root itself, and no actions touch the directories above it.
// `copied` is set to the digest of the content that the target now holds from this file (in
// dry-run mode the file's own), and left empty when nothing counts as copied. A source that
// no longer exists (nor a directory on its way from the root) prints a line and is skipped,
// nonstop or not; a target root that is the source root is fatal.
// The directory the file was copied into joins `written`, to be flushed when the command ends.
// Where a copy now holds the bytes on disk (not in dry-run mode), `placedAt` is set to its
// absolute path. With a `log`, what was done is counted and reported there, and a quiet
// command prints no copy line.
std::vector<MetadataAction> copyNew(const FileAndDir& file, const std::string& targetRoot,
                                    bool dryRun, bool nonstop, FileSystemsToFlush& written,
                                    std::optional<Digest>& copied, CommandLog* log = nullptr,
                                    std::string* placedAt = nullptr);

// Copies the contents of the regular file `source` (which must not have become a symbolic
// link or anything else since it was found) to the new file `target`, as copyOpenFile does.
// Returns false with `err` set (the system error text, naming `source` or `target`, or
// `source` + " is not a regular file") when the contents were not copied; an existing target
// gives a text ending in "file exists".
bool copyFile(const std::string& source, const std::string& target, std::string& err);
// Copies the open regular file `in` (status `info`, shown as `source`) from its current
// offset into the new file `name` of the open directory `dirFd`, whose path is `target`,
// with the source's mode (with set-user-ID, set-group-ID and sticky bits, but without the
// first two where the copy's owner or group is not the source's) and modification time; the
// access time is now. The copy never passes through a symbolic link in the target tree; it
// takes shape under a temporary name in the target's directory and is renamed to `name` only
// when complete, never replacing anything, so a failure leaves nothing at `target`; nor does
// it when the source's status after the copy differs from `info` (`source` + " changed after
// it was hashed"). Holes of the source stay holes in the copy. A time or
// mode that cannot be set prints a line and is no failure. Sets `digest` to the SHA-256 of the
// bytes copied.
bool copyOpenFile(int in, const FileInfo& info, const std::string& source, int dirFd,
                  const std::string& name, const std::string& target, Digest& digest,
                  std::string& err);

// Flushes what a copy command wrote (one flush per file system), so that no state file
// saved later claims a copy that is not on the disk. A failure is fatal, "Failed to copy
// to " + the target root + ": " + the system error text, unless `nonstop` turns it into a
// line.
void flushCopies(FileSystemsToFlush& written, const std::string& targetRoot, bool nonstop);
