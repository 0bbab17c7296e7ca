#pragma once
// The count: the sizes and heads of the files that the directory commands of a script will
// meet, counted before the first of them runs, where nothing needs the digest of every file
// (no state file is written, read or compared, nothing is copied). A file whose size, or
// whose head among files of its size, no other visit has can have no duplicate and is left
// unread. Two files that are alone with their size (or size and head) are a pair: they are
// compared byte by byte, and equal ones share a key of their own that stands for their
// digest (nothing else can have it, and nothing in such a script shows it). The count also
// keeps the version in which it read each file, so that a file met again in that very
// version needs no reading of its head. Read only once compacted; what resolving files
// learns later belongs to the run (engine/resolve/verdicts.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "engine/census/flat_map.h"
#include "engine/census/path_arena.h"
#include "engine/records.h"
#include "sys/sys.h"

// The files of one size whose heads hash alike.
struct GroupKey {
  int64_t size;
  uint64_t head;
  bool operator==(const GroupKey&) const = default;
};
struct GroupKeyHash {
  size_t operator()(const GroupKey& k) const noexcept {
    return static_cast<size_t>(k.head ^ (static_cast<uint64_t>(k.size) * 0x9e3779b97f4a7c15u));
  }
};

// What the count already tells of a file met again by a command's walk, before the file is
// opened.
struct Foresight {
  enum Kind {
    unknown,    // open and read the file as usual
    noTwin,     // no other file can have its content, and it was opened in this version
    knownHead,  // `head` is the hash of its head, read in this version
  };
  Kind kind = unknown;
  uint64_t head = 0;
  // The comparison of a pair it may belong to may have left a verdict for it (see
  // engine/resolve/verdicts.h).
  bool mayHaveVerdict = false;
};

class SizeCensus {
 public:
  SizeCensus();
  // Counts one more visit of a file of `size` at `path`, as the walk formed it, whose head
  // hashes to `head`, or whose head could not be read (null). `settled`: the
  // version in which they were read is known and had settled (see `settled`) when it was read.
  void add(int64_t size, std::string_view path, const uint64_t* head = nullptr,
           bool settled = false);
  // Whether exactly one visit of a file of `size` was counted. A size never counted is not
  // unique: such a file appeared or changed after the count, and is hashed as before.
  bool unique(int64_t size) const;
  // Where exactly two visits of files of `size` were counted and `path` is one of them: the
  // other one's path (the same path for a file met by two commands), which the census
  // keeps. Null otherwise, and always once pairs are turned off.
  const char* twin(int64_t size, const std::string& path) const;
  // The key that the two files of such a pair get when their bytes are equal. Different
  // for every size; made from random bytes, so no SHA-256 digest of this run has it.
  Digest pairKey(int64_t size) const;

  // The answers to those questions together, for a visit of `path` to a file of `size`
  // (one look-up instead of one per question), and whether files of the size are told
  // apart by their heads: the size was met more than twice, and the heads of
  // every visit were read.
  struct Outlook {
    bool unique = false;
    const char* twin = nullptr;
    // The version in which the count read the twin, where it had settled (see `settled`)
    // by then; none where that is not known.
    std::optional<FileVersion> twinVersion;
    bool splitByHead = false;
  };
  Outlook outlook(int64_t size, const std::string& path) const;
  // The same for the files of a size split by heads whose heads hash to `head`
  // (splitByHead is then false), and their pairs' key.
  Outlook outlook(int64_t size, uint64_t head, const std::string& path) const;
  Digest pairKey(int64_t size, uint64_t head) const;
  // Records that the file of the visit counted last was opened in version `id` and that its
  // head (headSize of them, or all of a shorter file) hash to `head`. `settled`: that
  // version had settled when the file was read.
  void opened(const FileVersion& id, uint64_t head, bool settled = false);
  // What is known of a file whose status the walk found to be `id`. A file is left unread
  // only where it was opened before in that very version, so that one that cannot be opened
  // is still met and reported.
  Foresight foresee(const FileVersion& id) const;
  // Whether the files of `size` whose heads hash to `head` may stand for their bytes by
  // their pair key (pairKey(size, head)) through an anchor that is read but not hashed: more
  // than two of them, every visit of them settled when the count read it, and neither pairs
  // nor key anchors turned off (see Verdicts::anchor).
  bool mayClaimAnchor(int64_t size, uint64_t head) const;
  // Stops comparing pairs: every file whose size is not unique is hashed.
  void withoutPairs() { pairs_ = false; }
  // Every anchor is hashed: a move of this run could take away an anchor that stands for
  // its bytes by a key, and the copies met after it would get digests that no earlier copy
  // has.
  void withoutKeyAnchors() { keyAnchors_ = false; }
  // Once every visit is counted: drops what no question above can need any more (every path
  // but those of pairs, the heads of sizes that are not told apart by them), and the groups
  // of one file by size and head, which the version in which the count read that file tells
  // instead. A head no group has is then no proof that no other file has it: a file read
  // in another version than the count's, with such a head, is hashed.
  void compact();
  size_t sizes() const { return counts_.size(); }

 private:
  struct Count {
    uint8_t visits = 0;              // stops at 3
    bool headless = false;           // the heads of a visit could not be read
    bool unsettled = false;          // a visit was read in a version not known to have settled
    uint32_t first = 0, second = 0;  // where paths_ holds the paths of the first two visits
    void add(uint32_t path);
  };
  const Count* ofSize(int64_t size) const;
  const Count* ofHead(int64_t size, uint64_t head) const;
  // Where paths_ holds the other visit of the pair `count` that `path` belongs to, or
  // noVisit.
  uint32_t twinAt(const Count& count, const std::string& path) const;
  static constexpr uint32_t noVisit = UINT32_MAX;
  // Sets out.twin and out.twinVersion for `path` in the pair `count`.
  void twinOf(const Count& count, const std::string& path, Outlook& out) const;
  struct SizeHash {
    size_t operator()(int64_t size) const noexcept { return static_cast<size_t>(size); }
  };
  FlatMap<int64_t, Count, SizeHash> counts_;
  FlatMap<GroupKey, Count, GroupKeyHash> heads_;
  // The paths of the visits, each kept once for both tables, in arena_; once compacted,
  // only those of pairs.
  std::vector<const char*> paths_;
  PathArena arena_;
  // The heads of each file that the count opened, with the version in which it was read;
  // sorted by version once compacted. A version is kept in 40 bytes instead of 56, as there
  // are as many of them as files: the device by its place in devices_, the change time
  // in nanoseconds.
  struct Opened {
    uint64_t inode;
    int64_t size;
    int64_t changeTime;
    uint64_t head;
    uint32_t visit;  // where paths_ held its visit's path, where its version had settled
    uint16_t device;
    bool alone;  // once compacted: its size is split by heads, and no other visit has its head
    auto key() const { return std::tie(device, inode, size, changeTime); }
  };
  // The version `id` as an Opened one (head and visit unset), if it can be one: a device met
  // by the count, a change time of a nanosecond count that fits.
  std::optional<Opened> packed(const FileVersion& id) const;
  FileVersion unpacked(const Opened& o) const;
  std::vector<Opened> opened_;
  std::vector<uint64_t> devices_;
  // Once compacted, where opened_ holds the settled version in which the count read the path
  // of the same index in paths_, or noVisit.
  std::vector<uint32_t> pairVersions_;
  Digest pairBase_{};
  bool pairs_ = true;
  bool keyAnchors_ = true;
};
