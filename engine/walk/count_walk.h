#pragma once
// The count's walk: the roots of a directory command walked as its hashing walk will walk
// them, with the heads of every regular file read by reader tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/census/size_census.h"
#include "engine/resolve/verdicts.h"
#include "sys/sys.h"

// Walks `dirs` as fileWalker does (same roots, same order, same rules for links and
// overlapping roots) and calls `onHead` in the calling task for every regular file met, with
// its size as the walk found it, its path, the hash (headHash) of its head (headSize
// of them, or all of a shorter file), or null if they could not be read, and the status of
// the file as it was read (taken of the open file, or just before the open where many files
// are read together) where it still had the size the walk found (null otherwise). Other
// tasks read them while the walk goes on, so files come in no set order. Prints nothing: a
// failure of the walk leaves out what lies behind it.
using OnHead = std::function<void(int64_t size, std::string path, const uint64_t* head,
                                  const FileInfo* opened)>;
void walkForHeads(const std::vector<std::string>& dirs, const OnHead& onHead);

// What the validation pass learns about a script, told each command as it reads it: the
// roots of every directory command in order, which of them move duplicates, and whether any
// command needs the digest of every file it meets. Pair keys stand for the bytes of files
// only within one run, so they must never reach a state file or a copy's record.
struct DigestNeeds {
  // A directory command over `dirs`; `copies`: it copies into a target; `cleans`: it moves
  // duplicates, unless `dryRun`.
  void directoryCommand(const std::vector<std::string>& dirs, bool copies, bool cleans,
                        bool dryRun) {
    // A copy command records what it copied by content: every file needs its digest.
    if (copies) everyDigest = true;
    directoryCommands.push_back(dirs);
    if (cleans) {
      cleanedRoots.insert(cleanedRoots.end(), dirs.begin(), dirs.end());
      if (!dryRun) moves = true;
    }
  }
  // A save, load or compare command: a state file lists every content by its digest, and
  // loaded contents have no size.
  void stateFileCommand() { everyDigest = true; }
  bool mayLeaveUniqueSizesUnread() const { return !everyDigest && !directoryCommands.empty(); }

  bool everyDigest = false;  // a save, load, compare or copy command
  std::vector<std::vector<std::string>> directoryCommands;
  std::vector<std::string> cleanedRoots;  // the roots of cleanup and scancleanup commands
  bool moves = false;                     // one of them is not a dry run
};

// Walks the roots of every command in `commands` as that command's walk will (no link
// followed, a file met under overlapping roots counted once per command) and counts the
// sizes of the regular files met: a file is counted once for each command that visits it.
// Reads the heads of each file met; nothing is printed, and what cannot be listed is
// left out.
std::shared_ptr<SizeCensus> countSizes(const std::vector<std::vector<std::string>>& commands);

// What the directory commands of one run share about its files: the count made before the
// first of them, read only once made, and the verdicts and anchors that resolving files
// leaves for the visits that come after.
struct RunCensus {
  std::shared_ptr<const SizeCensus> census;
  std::shared_ptr<Verdicts> verdicts = std::make_shared<Verdicts>();
};

// The census of `needs`. Pairs are compared only where no command can meet a file that a
// move of this run has put into a duplicates tree (a root at, inside or around the
// duplicates tree of a cleaned root): such a file is met where the count never saw it.
std::shared_ptr<const RunCensus> censusFor(const DigestNeeds& needs);
