#pragma once
// Which file sizes occur more than once across the directory commands of a script. A file
// whose size no other file has can have no duplicate, so where nothing needs the digest of
// every file (no state file is written, read or compared, nothing is copied), a hashing
// worker may leave such a file unread. A size met exactly twice needs no digest either: the
// two files are compared byte by byte, and equal ones share a key of their own that stands
// for their digest (nothing else can have it, and nothing in such a script shows it).

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/records.h"

// How much of a file's start tells apart files of one size that more than two files have.
inline constexpr size_t headSize = 4096;
// A hash of a file's first bytes (at most headSize of them).
uint64_t headHash(const uint8_t* data, size_t size);

class SizeCensus {
 public:
  SizeCensus();
  // Counts one more visit of a file of `size` at `path`, as the walk formed it, whose first
  // bytes hash to `head`, or whose first bytes could not be read (null).
  void add(int64_t size, const std::string& path, const uint64_t* head = nullptr);
  // Whether exactly one visit of a file of `size` was counted. A size never counted is not
  // unique: such a file appeared or changed after the count, and is hashed as before.
  bool unique(int64_t size) const;
  // Where exactly two visits of files of `size` were counted and `path` is one of them: the
  // other one's path (the same path for a file met by two commands). Null otherwise, and
  // always once pairs are turned off.
  const std::string* partner(int64_t size, const std::string& path) const;
  // The key that the two files of such a pair get when their bytes are equal. Different
  // for every size; made from random bytes, so no SHA-256 digest of this run has it.
  Digest pairKey(int64_t size) const;

  // Whether files of `size` are told apart by their first bytes: the size was met more than
  // twice, and the first bytes of every visit were read.
  bool splitByHead(int64_t size) const;
  // The same three questions for the files of `size` whose first bytes hash to `head`.
  bool uniqueHead(int64_t size, uint64_t head) const;
  const std::string* headPartner(int64_t size, uint64_t head, const std::string& path) const;
  Digest pairKey(int64_t size, uint64_t head) const;
  // Stops comparing pairs: every file whose size is not unique is hashed.
  void withoutPairs() { pairs_ = false; }
  // Once every visit is counted: drops what no question above can need any more (the path
  // of a lone visit, the first bytes of sizes that are not told apart by them).
  void compact();
  size_t sizes() const { return counts_.size(); }

 private:
  struct Count {
    uint8_t visits = 0;  // stops at 3
    bool headless = false;  // the first bytes of a visit could not be read
    std::string first, second;  // the paths of the first two visits, while there are two
    void add(const std::string& path);
    const std::string* partner(const std::string& path) const;
  };
  struct HeadKey {
    int64_t size;
    uint64_t head;
    bool operator==(const HeadKey&) const = default;
  };
  struct HeadKeyHash {
    size_t operator()(const HeadKey& k) const noexcept {
      return static_cast<size_t>(k.head ^ (static_cast<uint64_t>(k.size) * 0x9e3779b97f4a7c15u));
    }
  };
  std::unordered_map<int64_t, Count> counts_;
  std::unordered_map<HeadKey, Count, HeadKeyHash> heads_;
  Digest pairBase_{};
  bool pairs_ = true;
};

// What the validation pass learns about a script: the roots of every directory command in
// order, which of them move duplicates, and whether any command needs the digest of every
// file it meets.
struct DigestNeeds {
  bool everyDigest = false;  // a save, load, compare or copy command
  std::vector<std::vector<std::string>> directoryCommands;
  std::vector<std::string> cleanedRoots;  // the roots of cleanup and scancleanup commands
  bool mayLeaveUniqueSizesUnread() const { return !everyDigest && !directoryCommands.empty(); }
};

// Walks the roots of every command in `commands` as that command's walk will (no link
// followed, a file met under overlapping roots counted once per command) and counts the
// sizes of the regular files met: a file is counted once for each command that visits it.
// Status queries only, nothing is read or printed; what cannot be listed is left out.
std::shared_ptr<SizeCensus> countSizes(const std::vector<std::vector<std::string>>& commands);

// The census of `needs`. Pairs are compared only where no command can meet a file that a
// move of this run has put into a duplicates tree (a root at, inside or around the
// duplicates tree of a cleaned root): such a file is met where the count never saw it.
std::shared_ptr<const SizeCensus> censusFor(const DigestNeeds& needs);
