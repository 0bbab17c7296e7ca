#pragma once
// The one place that writes what resolving files finds: the verdicts kept for other files'
// visits and the anchors of groups (engine/resolve/verdicts.h, the run's), the files cache's
// rows (engine/cache/cache_session.h, the command's), and the progress counts (Stats, the
// run's, and the command's own bytes read). One recorder per reading task.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/read/file_reader.h"
#include "engine/records.h"
#include "engine/resolve/next_step.h"
#include "engine/resolve/verdicts.h"

class CacheSession;

class Recorder : public ProgressSink {
 public:
  // `verdicts` is the run's store (null where there is no census); `cache` the command's
  // files cache (null where it has none).
  Recorder(Verdicts* verdicts, CacheSession* cache, Stats& stats);

  void bytesRead(int64_t size, const std::string& path) override;
  // The bytes read by this recorder's task, for its command's counts.
  int64_t bytes() const { return bytes_; }

  // The files of the batch being resolved: a verdict about one of them that is still to be
  // resolved (at or after `next`) goes to its facts rather than to the run's store.
  void setBatch(std::span<FileFacts> batch, size_t next = 0) {
    batch_ = batch;
    next_ = next;
  }

  // The verdict that a comparison kept for `facts.walked`, taken away: a pair has no third
  // visit.
  void askVerdict(FileFacts& facts);
  // Where the file of `facts` was compared with the other file of its pair (in version
  // `other`, found as the comparison began at `lookedAt`): keeps the verdict (equal, with
  // `key`, or different) for that file's own visit, only about a version that had settled
  // by then, so that no later change can hide behind an unchanged change time.
  void compared(const FileVersion& other, bool equal, const Digest& key, Timestamp lookedAt);
  // The anchor that the group of `step` has already, if any.
  void askRingAnchor(FileFacts& facts, const GroupKey& group);
  // The anchor of the group of `step` for the open file of `facts`, which becomes it at once
  // by the group's key where the group may have one (`mayClaim`) and none yet, and the file
  // had settled.
  void askAnchor(FileFacts& facts, const Step& step, bool mayClaim);
  // The file of `facts`, at `cachePath` in the files cache, was read whole in the
  // version `facts.opened` (its descriptor `fd`; `size` bytes), by `step`: the digest goes
  // to the cache and it becomes its group's anchor, where it had settled before it was
  // opened and was read to its end.
  void hashed(const FileFacts& facts, const Step& step, const std::string& cachePath, int fd,
              int64_t size);
  // The files cache's digest for `cachePath` was taken: its row is seen again.
  void tookCached(const std::string& cachePath);
  // The file of `facts` was resolved: taken by `step` (null: left, or failed). A file taken
  // or found different from its twin counts as one file read; one taken on a comparison's
  // verdict counts the bytes that comparison read for it.
  void finished(const FileFacts& facts, const Step* step);
  // A batch's ring read `size` bytes of a file to compare it.
  void readInRing(int64_t size);
  // The last file a batch's ring compared, for the progress line.
  void show(const std::string& path);

 private:
  Verdicts* const verdicts_;
  CacheSession* const cache_;
  Stats& stats_;
  int64_t bytes_ = 0;
  // The name that the progress line shows, made once per file.
  const std::string* shownPath_ = nullptr;
  std::shared_ptr<const std::string> shownName_;
  std::span<FileFacts> batch_;
  size_t next_ = 0;
};
