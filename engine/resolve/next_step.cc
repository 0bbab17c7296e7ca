#include "engine/resolve/next_step.h"

#include <cstring>

#include "engine/freshness.h"

namespace {

Step stepOf(Step::Kind kind) {
  Step step;
  step.kind = kind;
  return step;
}

Step taking(const Digest& key, const FileVersion& readAs, bool countBytes = false) {
  Step step = stepOf(Step::take);
  step.key = key;
  step.readAs = readAs;
  step.countBytes = countBytes;
  return step;
}

// The files cache's digest, about the version `info`.
Step fromCache(const Digest& digest, const FileInfo& info) {
  Step step = taking(digest, FileVersion::of(info));
  step.fromCache = true;
  return step;
}

Step comparing(Step::Kind kind, const char* other, const Digest& key) {
  Step step = stepOf(kind);
  step.other = other;
  step.key = key;
  return step;
}

// Before the file is opened, the other file that the ring may compare it with: the other of
// its pair by size, or, where more than two files have its size and the count read its head
// in the version the walk found, the other of its pair by head, or its group's anchor. A
// file whose size or head is unique has none, so that it is still opened and a failure
// reported.
std::optional<Step> ringStep(const SizeCensus& census, const FileFacts& f) {
  const int64_t size = f.walked.size;
  if (size <= 0 || size > ringPairLimit) return std::nullopt;
  const SizeCensus::Outlook bySize = census.outlook(size, *f.path);
  Step step = comparing(Step::compareInRing, bySize.twin, census.pairKey(size));
  step.otherVersion = bySize.twinVersion;
  if (step.other == nullptr) {
    if (!bySize.splitByHead || f.foresight.kind != Foresight::knownHead) return std::nullopt;
    const uint64_t head = f.foresight.head;
    const SizeCensus::Outlook byHead = census.outlook(size, head, *f.path);
    step.other = byHead.twin;
    step.otherVersion = byHead.twinVersion;
    step.key = census.pairKey(size, head);
    if (step.other == nullptr) {
      if (byHead.unique) return std::nullopt;
      if (!f.ringAnchorAsked) {
        Step ask = stepOf(Step::askRingAnchor);
        ask.group = {size, head};
        return ask;
      }
      if (!f.ringAnchor) return std::nullopt;
      step.other = f.ringAnchor->path.c_str();
      step.key = f.ringAnchor->digest;
      step.withAnchor = true;
    }
  }
  if (std::strlen(step.other) >= pathLimit) return std::nullopt;
  return step;
}

// The file is to be read whole: unless the files cache has its digest for the version open.
Step hashStep(const FileFacts& f, const FileInfo& info) {
  if (f.read) return taking(f.digest, FileVersion::of(info));
  if (f.cacheKnown && !f.cacheAskedOpened) return stepOf(Step::askCache);
  if (f.cachedOpened) return fromCache(*f.cachedOpened, info);
  Step step = stepOf(Step::hash);
  if (f.anchor.kind != AnchorAnswer::notAsked) {
    // Hashed in a settled version, it may become its group's anchor; where the anchor it
    // found is no longer as it was read, in its place.
    step.inGroup = true;
    step.group = f.anchor.group;
    const bool anchorGone = f.anchor.kind == AnchorAnswer::found &&
                            (f.anchor.anchor.id.sameFile(FileVersion::of(info)) ||
                             f.withAnchor == Comparison::unavailable);
    step.replaceAnchor = anchorGone;
  }
  return step;
}

// The file is open and nothing has been read of it yet: the count decides what is read.
// Nothing for a size no other file has; a comparison with the only other one; its head where
// the size is split by heads, and then nothing for a head no other file has, a comparison
// with the only other one, or its group's anchor; the whole file otherwise.
Step planOpened(const SizeCensus& census, const FileFacts& f, const FileInfo& info) {
  const int64_t size = info.size;
  const SizeCensus::Outlook bySize = census.outlook(size, *f.path);
  if (bySize.unique) return stepOf(Step::leave);
  if (bySize.twin != nullptr) {
    return comparing(Step::compareWithTwin, bySize.twin, census.pairKey(size));
  }
  if (!bySize.splitByHead) return hashStep(f, info);
  // The count's head stands for the bytes of the version in which it read them.
  std::optional<uint64_t> head = f.head;
  if (!head && f.foresight.kind == Foresight::knownHead && !f.verdict &&
      stillAsRead(f.walked, info)) {
    head = f.foresight.head;
  }
  if (!head) return stepOf(Step::readHead);
  const SizeCensus::Outlook byHead = census.outlook(size, *head, *f.path);
  if (byHead.unique) return stepOf(Step::leave);
  if (byHead.twin != nullptr) {
    return comparing(Step::compareWithTwin, byHead.twin, census.pairKey(size, *head));
  }
  Step ask = stepOf(Step::askAnchor);
  ask.group = {size, *head};
  ask.key = census.pairKey(size, *head);
  return ask;
}

// What the open file's comparisons and its group's anchor tell, once asked.
std::optional<Step> afterComparisons(const FileFacts& f, const FileInfo& info) {
  const FileVersion self = FileVersion::of(info);
  if (f.twin != Comparison::none) {
    if (f.twin == Comparison::equal) return taking(f.twinKey, self);
    if (f.twin == Comparison::different) return stepOf(Step::leave);
    // A file that changed while it was compared is hashed as it is now; one whose twin is
    // gone, changed or is this very file is hashed as it is.
    if (f.twin == Comparison::changed && !f.statusRetaken) return stepOf(Step::retakeStatus);
    return hashStep(f, info);
  }
  switch (f.anchor.kind) {
    case AnchorAnswer::notAsked:
      return std::nullopt;
    case AnchorAnswer::none:
      return hashStep(f, info);
    case AnchorAnswer::claimed:
      if (!f.read) return stepOf(Step::readThrough);
      return taking(f.anchor.key, self);
    case AnchorAnswer::found:
      break;
  }
  const Anchor& anchor = f.anchor.anchor;
  if (anchor.id.sameFile(self)) {
    // The anchor is this very file, met again: its digest stands while the file is in the
    // version in which it was read.
    if (anchor.id == self) return taking(anchor.digest, self);
    return hashStep(f, info);
  }
  switch (f.withAnchor) {
    case Comparison::none:
      return comparing(Step::compareWithAnchor, anchor.path.c_str(), anchor.digest);
    case Comparison::equal:
      return taking(anchor.digest, self);
    case Comparison::changed:
      if (!f.statusRetaken) return stepOf(Step::retakeStatus);
      return hashStep(f, info);
    default:
      return hashStep(f, info);
  }
}

}  // namespace

Step nextStep(const SizeCensus* census, const FileFacts& f) {
  // Compared through the ring in the version the walk found it in.
  if (f.ring == Comparison::equal) return taking(f.ringKey, f.walked);
  if (f.ring == Comparison::different) return stepOf(Step::leave);
  if (!f.opened) {
    if (census != nullptr) {
      if (f.foresight.kind == Foresight::noTwin) return stepOf(Step::leave);
      if (f.foresight.mayHaveVerdict && !f.verdictAsked) return stepOf(Step::askVerdict);
      if (f.verdict && !f.verdict->equal) return stepOf(Step::leave);
      if (f.verdict) {
        // The verdict was about the file in the version in which the walk found it. It
        // stands only if the file is in that version still, now, at its own visit: one
        // written since the comparison is read again.
        if (!f.statusTaken) return stepOf(Step::takeStatus);
        if (f.atVisit && stillAsRead(f.walked, *f.atVisit)) {
          return taking(f.verdict->key, f.walked, /*countBytes=*/true);
        }
        return stepOf(Step::open);
      }
      if (f.ringReady) {
        if (std::optional<Step> step = ringStep(*census, f)) return *step;
      }
    } else if (f.cacheKnown) {
      // Without the census every file is read or taken from the cache, whose digest is
      // about the version a status query at the visit finds; that query spares the open of
      // a file the cache knows.
      if (!f.statusTaken) return stepOf(Step::takeStatus);
      if (f.atVisit && !f.cacheAskedAtVisit) return stepOf(Step::askCache);
      if (f.cachedAtVisit && f.atVisit->isRegular()) return fromCache(*f.cachedAtVisit, *f.atVisit);
    }
    return stepOf(Step::open);
  }
  const FileInfo& info = *f.opened;
  if (census == nullptr) return hashStep(f, info);
  if (std::optional<Step> step = afterComparisons(f, info)) return *step;
  if (f.read) return hashStep(f, info);
  return planOpened(*census, f, info);
}
