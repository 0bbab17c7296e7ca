#pragma once
// Destination directory chains that mirror a source chain's modes and modification times,
// and the small path and metadata helpers that moving and copying share.

#include <string>
#include <vector>

#include "engine/records.h"
#include "sys/sys.h"

// The absolute, clean form of `path` (joined to the working directory if relative; links
// are not resolved). Fatal error if the working directory cannot be determined.
std::string absPanic(const std::string& path);

// The ancestors of `path` below `limit`, nearest first, both made absolute first. Neither
// the path nor the limit is in the list. REQUIRES: limit is the path or an ancestor of it
// (for any other limit the list runs up to and including "/").
std::vector<std::string> allParents(const std::string& path, const std::string& limit);

// The lstat record of `path` as given. Fatal error "Cannot stat " + path + ": " + text.
FileInfo lstatOrPanic(const std::string& path);

// Whether anything may be at `target`, as a status query that follows links tells: any
// failure other than "does not exist" counts as existing.
bool targetExists(const std::string& target);

// An existing destination: without `nonstop` the fatal error "Target file ... exists. Cannot
// continue."; with it the line saying so, and the caller goes on.
void reportExistingTarget(const std::string& target, bool nonstop);

// Gives `dir` the modification time of `old` (access time now), then its mode. Failures
// print one line each and are otherwise ignored.
void applyOldMetadataToDir(const std::string& dir, const FileInfo& old);

// Whether anything may be at `target`, as a status query that follows links tells: any
// failure other than "does not exist" counts as existing.
bool targetExists(const std::string& target);

// An existing destination: without `nonstop` the fatal error "Target file ... exists. Cannot
// continue."; with it the line saying so, and the caller goes on.
void reportExistingTarget(const std::string& target, bool nonstop);

// Gives `dir` the modification time of `old` (access time now); a failure prints one line.
void reapplyModTime(const std::string& dir, const FileInfo& old);

// Creates `pathToMake` with its missing ancestors (mode 0700) and returns the pending
// actions that will give it and its ancestors the metadata of `sourceDir` and of its
// ancestors up to `sourceRoot`, as recorded now. Fatal errors if the chain cannot be made
// or an ancestor's record cannot be taken.
std::vector<MetadataAction> makePathWithPermissions(const std::string& pathToMake,
                                                    const std::string& sourceDir,
                                                    const std::string& sourceRoot);
