#pragma once
// Resolving one file, decided in one place. What is known of a file (FileFacts: what the
// walk, the count, the run's verdicts and the reads so far found) and the count
// (engine/census/size_census.h) tell the next step, until the file is left or taken with a
// key that stands for its bytes. Pure: the reading is done by engine/read, the loop that
// performs each step and records what it found is resolveFile (engine/resolve/resolve_file.h).
//
// The rule every step keeps: a file is taken only on bytes read from it at or after its own
// visit, or on an earlier verdict (a comparison's, the files cache's) about the very version
// in which a status query at its visit finds it.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/census/size_census.h"
#include "engine/read/file_reader.h"
#include "engine/records.h"
#include "engine/resolve/verdicts.h"
#include "sys/sys.h"

// What the group of a file (more than two files of one size and head) had for an anchor when
// the file asked for it.
struct AnchorAnswer {
  enum Kind : uint8_t {
    notAsked,
    none,     // none yet, and the file is not to be it: it is hashed
    claimed,  // the file became the anchor, standing for its bytes by the group's key
    found,    // `anchor`
  } kind = notAsked;
  GroupKey group{};
  Digest key{};  // the group's key, which stands for the bytes of a file that claimed it
  Anchor anchor;
};

struct FileFacts {
  // Known when the file is met.
  const std::string* path = nullptr;  // as the walk formed it
  FileVersion walked;                 // the version in which the walk found it
  Foresight foresight;                // what the count knew of that version (with a census)
  bool cacheKnown = false;            // the files cache may hold a digest for it
  // The batch's ring may compare it with another file before it is opened (set while the
  // ring's reads are planned).
  bool ringReady = false;

  // Learnt by the steps, in about this order.
  bool verdictAsked = false;
  std::optional<Verdicts::Verdict> verdict;  // kept by a comparison for the walked version
  bool statusTaken = false;
  std::optional<FileInfo> atVisit;  // none where the status query failed
  bool cacheAskedAtVisit = false;
  std::optional<Digest> cachedAtVisit;
  bool ringAnchorAsked = false;
  std::optional<Anchor> ringAnchor;
  // The ring's comparison, of the walked version, and what the file gets where equal.
  Comparison ring = Comparison::none;
  Digest ringKey{};
  std::optional<FileInfo> opened;      // the open file's status (taken again where it changed)
  Timestamp lookedAt;                  // just before the open
  std::optional<uint64_t> head;        // the hash of the open file's head, where read
  Comparison twin = Comparison::none;  // with the only other file of its size (and head)
  Digest twinKey{};
  bool statusRetaken = false;  // the open file changed while it was compared
  AnchorAnswer anchor;
  Comparison withAnchor = Comparison::none;
  bool cacheAskedOpened = false;
  std::optional<Digest> cachedOpened;
  bool read = false;  // read whole (hashed, or read through as its group's new anchor)
  Digest digest{};    // what the whole read found, where hashed
};

// What to do next with a file.
struct Step {
  enum Kind : uint8_t {
    leave,          // no other file can have its bytes: it is not delivered
    take,           // `key` stands for its bytes, read or confirmed in version `readAs`
    askVerdict,     // take the verdict that a comparison kept for the walked version
    takeStatus,     // a status query at its visit
    askCache,       // the files cache's digest for the version last seen
    askRingAnchor,  // the anchor its group has, if any, to compare with through the ring
    compareInRing,  // compare it unopened with `other` through the batch's ring
    open,
    retakeStatus,  // the status of the open file, which changed during a comparison
    readHead,
    compareWithTwin,    // compare the open file with `other`, the only other of its size
    askAnchor,          // the anchor of `group`, or the file becomes it
    compareWithAnchor,  // compare the open file with its group's anchor
    hash,               // hash it whole
    readThrough,        // read it whole, unhashed: it stands for its bytes by its group's key
  };
  Kind kind = open;
  Digest key{};                             // take; compare*: what the file gets when equal
  FileVersion readAs{};                     // take
  bool countBytes = false;                  // take: a comparison read its bytes for it
  bool fromCache = false;                   // take: the files cache's digest
  const char* other = nullptr;              // compare*: the other file's path
  std::optional<FileVersion> otherVersion;  // compareInRing: its settled version at the count
  bool withAnchor = false;                  // compareInRing: `other` is the group's anchor
  GroupKey group{};                         // askAnchor, askRingAnchor, hash
  bool inGroup = false;                     // hash: of a group that takes anchors
  bool replaceAnchor = false;               // hash: the group's anchor is no longer as read
};

// The next step for the file of `facts`; without a census (null) every file is hashed, or
// taken from the files cache.
Step nextStep(const SizeCensus* census, const FileFacts& facts);

// Files no longer than this are compared with their twins through a batch's ring.
inline constexpr int64_t ringPairLimit = 16 * 1024;
