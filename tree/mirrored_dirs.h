#pragma once
// Destination directory chains that mirror a source chain's modes and modification times,
// and the small path and metadata helpers that moving and copying share.

#include <functional>
#include <string>
#include <vector>

#include "sys/scoped.h"
#include "sys/sys.h"

// An operation held for later that applies recorded metadata to directories; a directory
// command runs its list once, after its last file.
using MetadataAction = std::function<void()>;

// The absolute, clean form of `path` (joined to the working directory if relative; links
// are not resolved). Fatal error if the working directory cannot be determined.
std::string absPanic(const std::string& path);

// The ancestors of `path` below `limit`, nearest first, both made absolute first. Neither
// the path nor the limit is in the list. REQUIRES: limit is the path or an ancestor of it
// (for any other limit the list runs up to and including "/").
std::vector<std::string> allParents(const std::string& path, const std::string& limit);

// The lstat record of `path` as given. Fatal error "Cannot stat " + path + ": " + text.
FileInfo lstatOrPanic(const std::string& path);

// Gives `dir` the modification time of `old` (access time now), then its mode. Failures
// print one line each and are otherwise ignored.
void applyOldMetadataToDir(const std::string& dir, const FileInfo& old);

// Whether anything may be at `name` in the directory `dirFd`, a dangling symbolic link
// included: any failure other than "does not exist" counts as existing.
bool targetExistsAt(int dirFd, const std::string& name);

// An existing destination: without `nonstop` the fatal error "Target file ... exists. Cannot
// continue."; with it the line saying so, and the caller goes on.
void reportExistingTarget(const std::string& target, bool nonstop);

// Gives `dir` the modification time of `old` (access time now); a failure prints one line.
void reapplyModTime(const std::string& dir, const FileInfo& old);

// Gives the open directory `dirFd` (shown as `dir`) the modification time of `old` (access
// time now) and then its mode, or the time alone; failures print one line each.
void applyOldMetadataToOpenDir(int dirFd, const std::string& dir, const FileInfo& old);
void reapplyModTimeOpenDir(int dirFd, const std::string& dir, const FileInfo& old);

// The directories from a tree's root down to one directory in it: the root as given (it and
// the directories above it are the user's choice, and may be symbolic links) and the names
// below it, each reached without following a symbolic link.
struct DirectoryChain {
  std::string root;                // absolute and clean
  std::vector<std::string> names;  // the elements below the root, top first
  // The path of the directory `level` names below the root (0 is the root itself).
  std::string pathAt(size_t level) const;
};

// The chain from `root` down to `dir`, which is `root` itself or lies below it (both
// absolute and clean); a `dir` outside `root` gives the chain of `dir` alone, as a root.
DirectoryChain chainBelow(const std::string& root, const std::string& dir);

// Opens the chain, optionally creating what is missing (mode 0700; the root with its
// missing ancestors). `levels` receives one descriptor per directory reached, the root
// first; the call stops at the first directory that cannot be reached (a symbolic link there
// gives the text X + " is a symbolic link") and returns false with `err` set.
bool openChain(const DirectoryChain& chain, bool create, std::vector<ScopedFd>& levels,
               std::string& err);

// Creates `pathToMake` with its missing ancestors (mode 0700) and returns the pending
// actions that will give it and its ancestors the metadata of `sourceDir` and of its
// ancestors up to `sourceRoot`, as recorded now. The directories below the destination
// tree's root (the mirror of `sourceRoot`) are made and reached without following a
// symbolic link, both now and when the actions run. `madeDir`, if given, receives the open
// directory `pathToMake`. Fatal errors if the chain cannot be made or an ancestor's record
// cannot be taken. `ownRoot`: the destination tree's root is one this program names beside
// the source root (a duplicates tree), not one the user named, so it too is made and reached
// without following a symbolic link; only the directories above it are the user's.
std::vector<MetadataAction> makePathWithPermissions(const std::string& pathToMake,
                                                    const std::string& sourceDir,
                                                    const std::string& sourceRoot,
                                                    ScopedFd* madeDir = nullptr,
                                                    bool ownRoot = false);
