#pragma once
// The files cache: the digests of files kept between runs in an SQLite database, so that a
// repeat run over an unchanged tree need not read the files again.
//
// The database holds one table, one row per absolute path:
//
//   files(path BLOB PRIMARY KEY, device, inode, size, mtime_ns, ctime_ns, digest BLOB,
//         last_seen, file_system BLOB)                                   WITHOUT ROWID
//
// The path is kept as bytes (paths need not be UTF-8); device and inode are the 64-bit
// numbers of the file's status stored as signed integers; file_system is the identity of
// the file system the file lay on (engine/cache_file_systems.h), its type and id as two
// 64-bit big-endian numbers, since one device number can be given to another file system
// later (a loop device, a removable drive); the two times are nanoseconds
// since 1970; the digest is the 32-byte SHA-256 of the file's contents as they were when
// the status was taken; last_seen is the wall-clock second at which a run last wrote or met
// the row. An index on last_seen serves the pruning. The database carries the application
// id 0x54775363 ("TwSc") and the schema version 2, so that no other database is taken for
// a files cache. A cache of version 1, which had no file_system, is emptied and given the
// new table in one transaction: it holds nothing that cannot be made again.
//
// A row is used only where path, device, inode, size and both times all equal the status of
// the file as it is opened, and the file system is the same, and it is written only for a
// file that had settled when it was read (see `settled` in engine/size_census.h): a later
// change of the file changes its change time. Every write is one transaction in the
// database's rollback journal, so a kill or a full disk leaves either the old rows or the new
// ones. The file is created with mode 0600 and refused when other users may read or write
// it: it lists every path it has seen, and a digest written by someone else could hide a
// file from a backup.
//
// Growth is bounded: rows that no run has met for `dropAfterSeconds` are deleted by every
// write, and a row met again has its last_seen refreshed once it is `refreshAfterSeconds`
// old, so that a repeat run over an unchanged tree writes nothing at all.
//
// A cache of this program that SQLite finds damaged when it is opened, read or written is
// set aside under a new name beside it (FILE.damaged-N, never replacing anything) with a
// line that says so, and a new one is started: it only ever saves reading.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/cache/cache_file_systems.h"
#include "engine/records.h"
#include "sys/sys.h"

struct sqlite3;

inline constexpr int64_t refreshAfterSeconds = 7 * 86'400;
inline constexpr int64_t dropAfterSeconds = 90 * 86'400;

// One row: a file's status and the digest of its contents in that status.
struct CacheEntry {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  Timestamp modTime;
  Timestamp changeTime;
  Digest digest{};
  int64_t lastSeen = 0;  // seconds since 1970
  FileSystemId fileSystem;
};

// The rows of a command's roots, by absolute path.
using CacheEntries = std::unordered_map<std::string, CacheEntry>;

// A row to write, with its absolute path.
struct CacheRecord {
  std::string path;
  CacheEntry entry;
};

// Whether `path` can be a files cache, found without creating or changing anything: an
// existing file must be a regular file that only its owner may read or write, and be empty
// or an SQLite database with this program's application id; where nothing exists, the
// folder it would go in must. Either way it must pass checkPrivateStore
// (engine/private_store.h): a cache that another user wrote could hide a file. On failure
// `err` says why, in the words that follow "Cannot use the files cache " + path + ": ".
bool checkDigestCache(const std::string& path, std::string& err);

// An open files cache. One connection, used by one task at a time under its lock; the tasks
// of every command that uses the cache share it.
class DigestCache {
 public:
  // Opens the cache at `path`, creating it with mode 0600 and its table where nothing exists
  // and `create` is true. With `create` false and nothing there, the cache holds nothing and
  // writes nothing (a dry run creates no file). Null with `err` set (the words after
  // "Cannot use the files cache " + path + ": ") on failure.
  static std::shared_ptr<DigestCache> open(const std::string& path, bool create,
                                           std::string& err);
  ~DigestCache();
  DigestCache(const DigestCache&) = delete;
  DigestCache& operator=(const DigestCache&) = delete;

  const std::string& path() const { return path_; }
  // Whether there is a database behind it (false only for the dry run's missing file).
  bool present() const { return db_ != nullptr; }
  // The file systems of the devices this run met. Safe from any task.
  FileSystemTable& fileSystems() { return fileSystems_; }

  // Adds to `out` every row whose path is one of `absRoots` or lies below one of them.
  // False with `err` set to SQLite's description on failure. Safe from any task.
  bool load(const std::vector<std::string>& absRoots, CacheEntries& out, std::string& err);
  // In one transaction: writes `records` (their last_seen set to `now`), sets the last_seen
  // of the rows of `met` to `now`, and deletes the rows not met since `now` -
  // dropAfterSeconds. Either all of it is written or none of it. False with `err` set to
  // SQLite's description on failure. Safe from any task.
  bool write(const std::vector<CacheRecord>& records, const std::vector<std::string>& met,
             int64_t now, std::string& err);

 private:
  explicit DigestCache(std::string path) : path_(std::move(path)) {}
  // Opens the file at path_, creating it where `create` allows. With `setAsideDamaged`, a
  // damaged cache of ours is set aside and a new one started.
  bool openLocked(bool create, bool setAsideDamaged, std::string& err);
  // Moves the damaged cache at path_ aside, says so, and opens a new one in its place.
  bool setAsideLocked(std::string& err);
  bool loadLocked(const std::vector<std::string>& absRoots, CacheEntries& out, std::string& err);
  bool writeLocked(const std::vector<CacheRecord>& records, const std::vector<std::string>& met,
                   int64_t now, std::string& err);
  bool writeRowsLocked(const std::vector<CacheRecord>& records,
                       const std::vector<std::string>& met, int64_t now, std::string& err);
  const std::string path_;
  FileSystemTable fileSystems_;
  // dbLock guards db_, opened_, damaged_ and every statement run on db_.
  std::mutex dbLock_;
  sqlite3* db_ = nullptr;
  FileInfo opened_;       // the status of the file db_ was opened on
  bool damaged_ = false;  // the last failure on db_ was SQLite finding the file damaged
};
