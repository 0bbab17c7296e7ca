#pragma once
// Moving a duplicate into its root's duplicates tree.

#include <string>
#include <vector>

#include "engine/records.h"

// The duplicates-tree path of `file` found under `root` (both absolute and clean): the
// root's text + "-Twinsel-duplicates" + the rest of the file's path; the file itself when
// it does not lie below the root.
std::string duplicatesTreePath(const std::string& root, const std::string& file);

// Moves `filePath` (found under `root`) into the duplicates tree, never replacing anything,
// and returns the pending directory-metadata actions of the directories it created (none in
// dry-run mode). `keptText` names the copy that stays and is only printed. Fatal errors
// unless `nonstop` turns them into lines.
std::vector<MetadataAction> moveDuplicate(const std::string& root, const std::string& filePath,
                                          const std::string& keptText, bool dryRun,
                                          bool nonstop);
