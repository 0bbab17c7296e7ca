#pragma once
// Giving a tree back from the backup: the files and directories under a folder as one run
// of the catalog saw them, copied from the copies that the catalog knows of.

#include <cstdint>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "engine/records.h"

struct RestoreRequest {
  std::string dir;     // absolute and clean: a recorded root, or a folder below one
  std::string target;  // absolute and clean: where the tree is put back
  std::optional<Timestamp> asOf;  // the last finished run that started before it
  std::optional<int64_t> run;     // a run named by its number, finished or not
};

// Puts back under `request.target` the files (that pass the include and exclude expressions
// of `settings`, matched against their original absolute paths) and the directories that
// the chosen run saw under `request.dir`, at their paths below it, with their modes and
// modification times; directories get theirs last. Each file is copied from a recorded copy
// whose bytes have the recorded digest, checked while it is copied, under a temporary name
// that is renamed into place; where one copy is missing or holds other bytes, the next is
// tried. Nothing existing is replaced: a file that already holds the bytes counts as put
// back. Nothing is followed below the target or in the backup. Prints a line per file and
// per failure; in dry-run mode only says what it would do. Returns false where something
// could not be put back (the lines say what); a fatal error where no run holds the folder.
bool restoreTree(Catalog& catalog, const RestoreRequest& request, const Settings& settings);
