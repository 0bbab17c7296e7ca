#pragma once
// What the reading of one file keeps for the visits of others that come after it: the
// verdicts of comparisons, each about the other file of a pair in one version, until that
// file's own visit takes it; and the anchors of groups of more than two files of one size and
// head, whose bytes the others of the group are compared with. Safe from any task.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "engine/census/size_census.h"
#include "engine/records.h"

// The anchor of a group: another of its files whose bytes equal the anchor's gets its
// digest, as long as the anchor is still in the version `id` in which it was read.
struct Anchor {
  std::string path;
  FileVersion id;
  Digest digest;
};

class Verdicts {
 public:
  struct Verdict {
    bool equal;
    Digest key;  // what the two files share, where equal
  };
  // Keeps the verdict of a comparison for the file in version `other`.
  void keep(const FileVersion& other, const Verdict& verdict);
  // The verdict kept for the file in version `id`, taken away: a pair has no third visit.
  std::optional<Verdict> take(const FileVersion& id);

  // Records the file at `path` (in version `id`, hashed to `digest`) as the anchor of `group`,
  // replacing one there only where `replace`.
  void hashed(const GroupKey& group, const std::string& path, const FileVersion& id,
              const Digest& digest, bool replace);
  // The anchor of `group`. Where it has none yet and `mayClaim` (its files may stand for
  // their bytes by a key): the file at `path` in version `id` becomes it at once with `key`,
  // if that version had settled (`settledNow`), which sets `claimed`; otherwise the group gets
  // no key anchor, and its first file hashed in a settled version becomes its anchor. Nothing
  // is returned in either case.
  std::optional<Anchor> anchor(const GroupKey& group, const std::string& path,
                               const FileVersion& id, bool settledNow, bool mayClaim,
                               const Digest& key, bool& claimed);
  // The anchor of `group`, where it has one already.
  std::optional<Anchor> anchorOf(const GroupKey& group);

 private:
  struct IdentityHash {
    size_t operator()(const FileVersion& id) const noexcept {
      return static_cast<size_t>((id.inode * 0x9e3779b97f4a7c15u) ^ id.device ^
                                 static_cast<uint64_t>(id.changeTime.nsec));
    }
  };
  std::mutex lock_;  // guards everything below
  std::unordered_map<FileVersion, Verdict, IdentityHash> verdicts_;
  std::unordered_map<GroupKey, Anchor, GroupKeyHash> anchors_;
  // Groups whose first file met was hashed: none of them gets a key anchor.
  std::unordered_set<GroupKey, GroupKeyHash> hashedFirst_;
};
