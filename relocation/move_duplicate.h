#pragma once
// Moving a duplicate into its root's duplicates tree.

#include <string>
#include <vector>

#include "engine/records.h"
#include "tree/mirrored_dirs.h"

// Moves `filePath` (found under `root`) into the duplicates tree, never replacing anything,
// and returns the pending directory-metadata actions of the directories it created (none in
// dry-run mode). `keptText` names the copy that stays and is only printed. A source parent
// without owner write permission is opened for the move and gets its mode back; directories
// the move left empty are removed up to, never including, the root; touched source
// directories get their modification times back. Fatal errors unless `nonstop` turns them
// into lines; a target that exists, or appears before the rename, is never replaced.
// With a `check`, the file is moved only while it is still in the version in which its bytes
// were read or found unchanged (check.readAs), taken in its open parent just before the
// rename, and while the copy that stays (check.kept, where the walk met it) is still in the
// version in which its bytes were: a version that a move of another hard link of the same file
// left counts as unchanged (check.moved, which records each move). Otherwise one line, and
// the file stays where it is. Both are looked at again once the file is moved: when the
// entry moved is no longer that file with the size and modification time it had, or the
// copy that stays has changed, the move is taken back, with the same line, never replacing
// what may have taken the name since (then one line says where the entry stays).
// With a `log`, what the move did is counted and reported there (the file's size from
// check.readAs, its digest from check.digest), and a quiet command prints no move line.
struct MoveCheck {
  const FileVersion* readAs = nullptr;
  const File* kept = nullptr;
  MovedVersions* moved = nullptr;
  CommandLog* log = nullptr;
  const Digest* digest = nullptr;
};
std::vector<MetadataAction> moveDuplicate(const std::string& root, const std::string& filePath,
                                          const std::string& keptText, bool dryRun, bool nonstop,
                                          const MoveCheck& check = {});

// Whether a file read in version `readAs` is found unchanged in version `now`, allowing for the
// change times that this command's own moves of its hard links set (`moved`).
bool unchangedSinceRead(const FileVersion& readAs, const FileInfo& now, const MovedVersions& moved);
