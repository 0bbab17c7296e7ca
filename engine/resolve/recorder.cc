#include "engine/resolve/recorder.h"

#include "engine/cache/cache_session.h"
#include "engine/freshness.h"

Recorder::Recorder(Verdicts* verdicts, CacheSession* cache, Stats& stats)
    : verdicts_(verdicts), cache_(cache), stats_(stats) {}

void Recorder::bytesRead(int64_t size, const std::string& path) {
  stats_.thisRunBytes.fetch_add(size, std::memory_order_relaxed);
  bytes_ += size;
  // One shared name per file, made at its first bytes: an empty file leaves it alone.
  if (shownPath_ != &path) {
    shownPath_ = &path;
    shownName_ = std::make_shared<const std::string>(path);
  }
  stats_.lastFile.store(shownName_);
}

void Recorder::readInRing(int64_t size) {
  stats_.thisRunBytes.fetch_add(size, std::memory_order_relaxed);
  bytes_ += size;
}

void Recorder::show(const std::string& path) {
  stats_.lastFile.store(std::make_shared<const std::string>(path));
}

void Recorder::askVerdict(FileFacts& facts) {
  facts.verdictAsked = true;
  facts.verdict = verdicts_->take(facts.walked);
}

void Recorder::compared(const FileVersion& other, bool equal, const Digest& key,
                        Timestamp lookedAt) {
  if (!settled(other, lookedAt)) return;
  const Verdicts::Verdict verdict{equal, key};
  // The other file of the pair may be one of this batch, still to be resolved: the verdict
  // goes to it, as its own look in the store would have found it there.
  for (size_t j = next_; j < batch_.size(); ++j) {
    FileFacts& f = batch_[j];
    if (f.walked == other && f.foresight.mayHaveVerdict && !f.verdict) {
      f.verdictAsked = true;
      f.verdict = verdict;
      return;
    }
  }
  verdicts_->keep(other, verdict);
}

void Recorder::askRingAnchor(FileFacts& facts, const GroupKey& group) {
  facts.ringAnchorAsked = true;
  facts.ringAnchor = verdicts_->anchorOf(group);
}

void Recorder::askAnchor(FileFacts& facts, const Step& step, bool mayClaim) {
  const FileVersion id = FileVersion::of(*facts.opened);
  bool claimed = false;
  std::optional<Anchor> anchor = verdicts_->anchor(
      step.group, *facts.path, id, settled(id, facts.lookedAt), mayClaim, step.key, claimed);
  facts.anchor.group = step.group;
  facts.anchor.key = step.key;
  if (claimed) {
    facts.anchor.kind = AnchorAnswer::claimed;
  } else if (anchor) {
    facts.anchor.kind = AnchorAnswer::found;
    facts.anchor.anchor = std::move(*anchor);
  } else {
    facts.anchor.kind = AnchorAnswer::none;
  }
}

void Recorder::hashed(const FileFacts& facts, const Step& step, const std::string& cachePath,
                      int fd, int64_t size) {
  const FileInfo& info = *facts.opened;
  const FileVersion id = FileVersion::of(info);
  // Only a file that had settled can be told apart from its next change, and only one read
  // to the end that its status gives holds the bytes the digest is of.
  if (!settled(id, facts.lookedAt) || size != info.size) return;
  if (cache_ != nullptr) cache_->record(cachePath, info, fd, facts.digest);
  if (step.inGroup) {
    verdicts_->hashed(step.group, *facts.path, id, facts.digest, step.replaceAnchor);
  }
}

void Recorder::tookCached(const std::string& cachePath) {
  if (cache_ != nullptr) cache_->noteMet(cachePath);
}

void Recorder::finished(const FileFacts& facts, const Step* step) {
  shownPath_ = nullptr;
  const bool foundDifferent =
      facts.ring == Comparison::different || facts.twin == Comparison::different;
  if (step == nullptr && !foundDifferent) return;
  if (step != nullptr && step->countBytes) readInRing(step->readAs.size);
  stats_.thisRunFiles.fetch_add(1, std::memory_order_relaxed);
}
