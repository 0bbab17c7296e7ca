#pragma once
// One directory command's use of the files cache (engine/digest_cache.h): the rows of its
// roots, loaded once when it starts so that the hashing workers look them up without a lock
// or a query, and the digests it computed, written in batches of a transaction each.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/cache/digest_cache.h"
#include "engine/records.h"
#include "sys/sys.h"

// Whether `entry` was written for a file in the status `info` (taken of the open file) on the
// file system `fileSystem`: device, inode, size, modification time, change time and file
// system all equal.
bool entryMatches(const CacheEntry& entry, const FileInfo& info, const FileSystemId& fileSystem);

class CacheSession {
 public:
  // For a command over `roots` (clean, as typed) that started at `now` (seconds since 1970).
  // With `write` false (a dry run) nothing is recorded. Makes the roots absolute against the
  // working directory once; a relative root is left without the cache where the working
  // directory cannot be read.
  CacheSession(std::shared_ptr<DigestCache> cache, const std::vector<std::string>& roots,
               bool write, int64_t now);
  // Loads the rows of the roots. False with `err` set to the line to print; the command then
  // goes on without the cache.
  bool load(std::string& err);

  // The key of the file at `path`, found by the walk under `root` (one of the roots): its
  // absolute path, or empty where it is not known.
  std::string keyOf(const std::string& root, const std::string& path) const;
  // Sets `digest` and returns true where a row of `absPath` matches `info` on a file system
  // the cache trusts (engine/cache_file_systems.h). `fd` is the open file, from which the
  // file system of its device is found if this run has not met it yet; -1 where the file
  // is not open, and then a device not met yet finds nothing. Safe from any task: the rows
  // are not changed after load.
  bool find(const std::string& absPath, const FileInfo& info, int fd, Digest& digest);
  // Notes that the digest found for `absPath` was taken: a row not seen for long is marked
  // seen again when the command ends. Safe from any task.
  void noteMet(const std::string& absPath);
  // Notes that the open file `fd` at `absPath`, in status `info`, has the digest `digest`,
  // unless the cache does not trust its file system. Call it only for a file that had
  // settled when it was read. Every batchLimit records are written at once, by the task that
  // notes the last of them. Safe from any task.
  void record(const std::string& absPath, const FileInfo& info, int fd, const Digest& digest);
  // Writes what is left to write. False with `err` set to the line to print where this or
  // an earlier write failed; what failed is not in the cache, and no more is written.
  bool finish(std::string& err);

  static constexpr size_t batchLimit = 16'384;

 private:
  // Writes `records` and `met`; keeps the first failure in failure_.
  void writeOut(const std::vector<CacheRecord>& records, const std::vector<std::string>& met);

  struct Root {
    std::string typed;  // as the walk was given it
    std::string clean;
    std::string absolute;  // empty where unknown
  };
  const std::shared_ptr<DigestCache> cache_;
  std::vector<Root> roots_;
  const bool write_;
  const int64_t now_;
  CacheEntries entries_;  // written by load only
  // pendingLock guards records_ and met_; taken alone, never with the cache's own lock.
  std::mutex pendingLock_;
  std::vector<CacheRecord> records_;
  std::vector<std::string> met_;  // rows met whose last_seen is to be refreshed
  // failureLock guards failure_.
  std::mutex failureLock_;
  std::string failure_;
  std::atomic<bool> failed_{false};
};

// What hashing one file needs of the files cache: the command's session and the file's key.
struct CachedFile {
  CacheSession* session = nullptr;
  std::string absPath;  // empty: the file is hashed and not recorded
};
