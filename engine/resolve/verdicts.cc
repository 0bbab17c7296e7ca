#include "engine/resolve/verdicts.h"

void Verdicts::keep(const FileVersion& other, const Verdict& verdict) {
  const std::lock_guard lock(lock_);
  verdicts_.insert_or_assign(other, verdict);
}

std::optional<Verdicts::Verdict> Verdicts::take(const FileVersion& id) {
  const std::lock_guard lock(lock_);
  const auto it = verdicts_.find(id);
  if (it == verdicts_.end()) return std::nullopt;
  const Verdict verdict = it->second;
  verdicts_.erase(it);
  return verdict;
}

void Verdicts::hashed(const GroupKey& group, const std::string& path, const FileVersion& id,
                      const Digest& digest, bool replace) {
  const std::lock_guard lock(lock_);
  if (replace) {
    anchors_.insert_or_assign(group, Anchor{path, id, digest});
  } else {
    anchors_.try_emplace(group, Anchor{path, id, digest});
  }
}

std::optional<Anchor> Verdicts::anchor(const GroupKey& group, const std::string& path,
                                       const FileVersion& id, bool settledNow, bool mayClaim,
                                       const Digest& key, bool& claimed) {
  claimed = false;
  const std::lock_guard lock(lock_);
  const auto it = anchors_.find(group);
  if (it != anchors_.end()) return it->second;
  if (!mayClaim || hashedFirst_.contains(group)) return std::nullopt;
  if (!settledNow) {
    // This file is hashed, and cannot be the anchor while it may still change unseen; none
    // of the others can stand for their bytes by a key then, or copies of its bytes would
    // get two digests. The first of them hashed in a settled version becomes the anchor.
    hashedFirst_.insert(group);
    return std::nullopt;
  }
  // The others are compared with this one, and equal ones share its key. A file still
  // changing cannot stand for its bytes and is hashed instead; so in a group that had one
  // when the count read it, the first one hashed is the anchor, and equal files always get
  // equal digests.
  anchors_.emplace(group, Anchor{path, id, key});
  claimed = true;
  return std::nullopt;
}

std::optional<Anchor> Verdicts::anchorOf(const GroupKey& group) {
  const std::lock_guard lock(lock_);
  const auto it = anchors_.find(group);
  if (it == anchors_.end()) return std::nullopt;
  return it->second;
}
