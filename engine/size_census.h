#pragma once
// Which file sizes occur more than once across the directory commands of a script. A file
// whose size no other file has can have no duplicate, so where nothing needs the digest of
// every file (no state file is written, read or compared, nothing is copied), a hashing
// worker may leave such a file unread.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records.h"

class SizeCensus {
 public:
  // Counts one more file of `size`. The count stops at 2.
  void add(int64_t size);
  // Whether exactly one file of `size` was counted. A size never counted is not unique: such
  // a file appeared or changed after the count, and is hashed as before.
  bool unique(int64_t size) const;
  size_t sizes() const { return counts_.size(); }

 private:
  std::unordered_map<int64_t, uint8_t> counts_;
};

// What the validation pass learns about a script: the roots of every directory command in
// order, and whether any command needs the digest of every file it meets.
struct DigestNeeds {
  bool everyDigest = false;  // a save, load, compare or copy command
  std::vector<std::vector<std::string>> directoryCommands;
  bool mayLeaveUniqueSizesUnread() const { return !everyDigest && !directoryCommands.empty(); }
};

// Walks the roots of every command in `commands` as that command's walk will (no link
// followed, a file met under overlapping roots counted once per command) and counts the
// sizes of the regular files met: a file is counted once for each command that visits it.
// Status queries only, nothing is read or printed; what cannot be listed is left out.
std::shared_ptr<const SizeCensus> countSizes(
    const std::vector<std::vector<std::string>>& commands);
