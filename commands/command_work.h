#pragma once
// What one directory command keeps while it decides about its files.

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/records.h"
#include "sys/at.h"
#include "tree/mirrored_dirs.h"

// The working data of one directory command, owned by the command's own task: only its
// per-file decision touches it, one file at a time, so it needs no lock.
struct CommandWork {
  SeenTable local;                        // the file this command recorded per content
  std::vector<MetadataAction> pending;    // directory-metadata actions, in order
  std::unordered_set<std::string> keptDirectories;  // filled by the interactive choice
  std::unordered_set<Digest, DigestHash> alwaysKept;
  FileSystemsToFlush written;             // where a copy command wrote
  MovedVersions moved;                    // what this command's moves left of the files
  // Copy commands with a catalog: the contents that have an intact recorded copy, which
  // count as seen, and the copies placed for the last file (digest, absolute target path).
  std::vector<Digest> backedUp;  // sorted
  std::vector<std::pair<Digest, std::string>> placed;
};
