#pragma once
// Copying never-seen files into a target tree, and the copy-mode decision.

#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/records.h"

// Copies `filePath` (found under `sourceRoot`) to the same relative path below `targetRoot`,
// never replacing anything, and returns the pending directory-metadata actions of the
// target chain (none in dry-run mode). Fatal errors unless `nonstop` turns them into lines.
std::vector<MetadataAction> copyNew(const std::string& sourceRoot, const std::string& filePath,
                                    const std::string& targetRoot, bool dryRun, bool nonstop);

// Copies the contents of `source` to the new file `target` with the source's mode and
// modification time. Returns false with `err` set when the contents were not copied
// completely.
bool copyFile(const std::string& source, const std::string& target, std::string& err);

// The per-file decision of a copy command for the hashed file `file`: copies it unless the
// state holds its content or (with `firstCopyOnly`) this command copied it already.
void decideCopy(const FileAndDir& file, const FileTable& state, std::shared_mutex& stateLock,
                const std::string& copyTarget, bool firstCopyOnly, const Settings& settings,
                CommandWork& work);
