#pragma once
// Giving a tree back from the backup: the files and directories under a folder as one run
// of the catalog saw them, copied from the copies that the catalog knows of.

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "engine/records.h"

// Puts back under `target` (absolute and clean) the files (those that pass the include and
// exclude expressions of `settings`, matched against their original absolute paths) and
// the directories that the run `run` saw at or below `below` of its root `root`, at their
// paths below `below` (a single file goes into `target` under its own name), with their
// modes and modification times; directories get theirs last. Each file is copied from a
// recorded copy whose bytes have the recorded digest, checked while it is copied, under a
// temporary name that is renamed into place; where one copy is missing or holds other
// bytes, the next is tried. Nothing existing is replaced: a file that already holds the
// bytes counts as put back. Nothing is followed below the target or in the backup. Prints
// a line per file and per failure; in dry-run mode only says what it would do. Returns
// false where something could not be put back (the lines say what). Fatal errors where the
// catalog cannot be read or the target cannot be made.
bool restoreTree(Catalog& catalog, int64_t run, const std::string& root,
                 const std::string& below, const std::string& target, const Settings& settings);
