/*
 * Joins one command's walk to the files cache. The constructor makes each root absolute, load
 * reads the rows under those roots into entries_, and find checks a row against the open file's
 * status and its device's file system. record and noteMet queue writes: records go out in batches,
 * and what is left, with the met rows, goes out at finish. After the first failed write nothing
 * more is written, and finish reports that failure.
 */
#include "engine/cache/cache_session.h"

#include <utility>

#include "tree/paths.h"
#include "tree/roots.h"

bool entryMatches(const CacheEntry& entry, const FileInfo& info, const FileSystemId& fileSystem) {
  return entry.device == info.device && entry.inode == info.inode && entry.size == info.size &&
         entry.modTime == info.modTime && entry.changeTime == info.changeTime &&
         entry.fileSystem == fileSystem;
}

CacheSession::CacheSession(std::shared_ptr<DigestCache> cache,
                           const std::vector<std::string>& roots, bool write, int64_t now)
    : cache_(std::move(cache)), write_(write), now_(now) {
  std::string cwd, err;
  const bool haveCwd = currentDirectory(cwd, err);
  for (const std::string& root : roots) {
    Root r;
    r.typed = root;
    r.clean = cleanPath(root);
    // A root whose clean form starts with '/' is already absolute; a relative root with no
    // readable working directory keeps an empty absolute path and is left out of load.
    if (!r.clean.empty() && r.clean[0] == '/') {
      r.absolute = r.clean;
    } else if (haveCwd) {
      r.absolute = absoluteIn(cwd, r.clean);
    }
    roots_.push_back(std::move(r));
  }
}

bool CacheSession::load(std::string& err) {
  std::vector<std::string> absRoots;
  for (const Root& r : roots_) {
    if (!r.absolute.empty()) absRoots.push_back(r.absolute);
  }
  if (cache_->load(absRoots, entries_, err)) return true;
  // A failed load leaves no rows at all, so every find misses rather than using part of them.
  entries_.clear();
  err = "Error while reading the files cache " + cache_->path() + ": " + err;
  return false;
}

std::string CacheSession::keyOf(const std::string& root, const std::string& path) const {
  for (const Root& r : roots_) {
    // Roots are matched exactly as typed, so the walk must pass the string given to the
    // constructor; an unknown root gives the empty key, which find and record ignore.
    if (r.typed == root) return absoluteBelow(r.clean, r.absolute, path);
  }
  return "";
}

bool CacheSession::find(const std::string& absPath, const FileInfo& info, int fd,
                        Digest& digest) {
  if (absPath.empty()) return false;
  const auto it = entries_.find(absPath);
  if (it == entries_.end()) return false;
  FileSystemTable& fileSystems = cache_->fileSystems();
  const std::optional<DeviceFileSystem> fs =
      fd >= 0 ? fileSystems.learn(info.device, fd, absPath) : fileSystems.known(info.device);
  if (!fs || !fs->trusted || !entryMatches(it->second, info, fs->fileSystem)) return false;
  digest = it->second.digest;
  return true;
}

void CacheSession::noteMet(const std::string& absPath) {
  if (!write_) return;
  const auto it = entries_.find(absPath);
  // Only rows last seen more than refreshAfterSeconds before now_ are queued: with a span of 100
  // and now_ 1000, a row seen at 950 is skipped and one seen at 850 is queued.
  if (it == entries_.end() || it->second.lastSeen >= now_ - refreshAfterSeconds) return;
  const std::scoped_lock lock(pendingLock_);
  met_.push_back(absPath);
}

void CacheSession::record(const std::string& absPath, const FileInfo& info, int fd,
                          const Digest& digest) {
  if (!write_ || absPath.empty() || failed_.load(std::memory_order_relaxed)) return;
  const DeviceFileSystem fs = cache_->fileSystems().learn(info.device, fd, absPath);
  if (!fs.trusted) return;
  CacheRecord r;
  r.path = absPath;
  r.entry = {info.device,     info.inode, info.size, info.modTime,
             info.changeTime, digest,     now_,      fs.fileSystem};
  std::vector<CacheRecord> full;
  {
    const std::scoped_lock lock(pendingLock_);
    records_.push_back(std::move(r));
    // The full batch is swapped out under the lock and written after it is released, so other
    // tasks keep queuing while one writes.
    if (records_.size() >= batchLimit) full.swap(records_);
  }
  if (!full.empty()) writeOut(full, {});
}

void CacheSession::writeOut(const std::vector<CacheRecord>& records,
                            const std::vector<std::string>& met) {
  // failed_ is read without failureLock_, so a write already under way may still go out, but only
  // the first error is kept.
  if (failed_.load() || (records.empty() && met.empty())) return;
  std::string err;
  if (cache_->write(records, met, now_, err)) return;
  const std::scoped_lock lock(failureLock_);
  if (failure_.empty()) failure_ = err;
  failed_ = true;
}

bool CacheSession::finish(std::string& err) {
  std::vector<CacheRecord> records;
  std::vector<std::string> met;
  {
    const std::scoped_lock lock(pendingLock_);
    records.swap(records_);
    // Swapping empties the queues, so a second finish writes nothing again; met rows are written
    // only here, never with a batch from record.
    met.swap(met_);
  }
  if (write_) writeOut(records, met);
  const std::scoped_lock lock(failureLock_);
  // A failure of an earlier batch written by record is reported here too.
  if (failure_.empty()) return true;
  err = "Error while writing the files cache " + cache_->path() + ": " + failure_;
  return false;
}
