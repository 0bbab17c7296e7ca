#pragma once
// Moving a duplicate into its root's duplicates tree.

#include <string>
#include <vector>

#include "engine/records.h"

// The duplicates-tree path of `file` found under `root` (both absolute and clean): the
// root's text + "-Twinsel-duplicates" + the rest of the file's path, when the file begins
// with the root's text and goes on after it; else the file itself. The duplicates of the
// root "/" go below the one directory "/-Twinsel-duplicates".
std::string duplicatesTreePath(const std::string& root, const std::string& file);

// Moves `filePath` (found under `root`) into the duplicates tree, never replacing anything,
// and returns the pending directory-metadata actions of the directories it created (none in
// dry-run mode). `keptText` names the copy that stays and is only printed. A source parent
// without owner write permission is opened for the move and gets its mode back; directories
// the move left empty are removed up to, never including, the root; touched source
// directories get their modification times back. Fatal errors unless `nonstop` turns them
// into lines; a target that exists, or appears before the rename, is never replaced.
std::vector<MetadataAction> moveDuplicate(const std::string& root, const std::string& filePath,
                                          const std::string& keptText, bool dryRun,
                                          bool nonstop);
