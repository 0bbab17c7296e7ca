#include "engine/cache/digest_cache.h"

#include <sqlite3.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "store/private_store.h"
#include "store/sqlite_store.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/paths.h"

namespace {

constexpr uint32_t applicationId = 0x54775363;  // "TwSc"
constexpr int schemaVersion = 2;
// How long a task waits for another process that holds the database.
constexpr int busyMilliseconds = 10'000;

constexpr char schema[] =
    "CREATE TABLE files(path BLOB PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " digest BLOB NOT NULL, last_seen INTEGER NOT NULL, file_system BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX files_by_last_seen ON files(last_seen);";

bool isCurrent(const SchemaFacts& f) { return f.id == applicationId && f.version == schemaVersion; }
// A cache of the version before file_system, emptied and upgraded.
bool isPrevious(const SchemaFacts& f) { return f.id == applicationId && f.version == 1; }
bool isEmpty(const SchemaFacts& f) { return f.id == 0 && f.objects == 0; }

// Makes or upgrades the table inside the transaction that BEGIN IMMEDIATE opened, where
// another run may have done it meanwhile.
bool prepareSchemaLocked(sqlite3* db, std::string& err) {
  SchemaFacts facts;
  if (!readSchema(db, facts, err)) return false;
  if (isCurrent(facts)) return true;
  std::string sql;
  if (isPrevious(facts)) {
    sql = "DROP TABLE IF EXISTS files;";  // its index goes with it
  } else if (!isEmpty(facts)) {
    err = "it is not a files cache of this program";
    return false;
  }
  sql += std::string(schema) + "PRAGMA application_id = " + std::to_string(applicationId) +
         ";PRAGMA user_version = " + std::to_string(schemaVersion) + ";";
  return execSql(db, sql.c_str(), err);
}

// Whether SQLite's last failure on `db` was finding the database damaged.
bool isDamage(sqlite3* db) {
  const int code = sqlite3_errcode(db) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// Checks the application id and schema version; creates the table in a database that has
// none yet, and upgrades one of the previous version. False with `err` set where the
// database is another program's, or with `damage` set where SQLite found it damaged.
bool prepareSchema(sqlite3* db, std::string& err, bool& damage) {
  SchemaFacts facts;
  if (!readSchema(db, facts, err)) {
    damage = isDamage(db);
    return false;
  }
  if (isCurrent(facts)) return true;
  if (!isPrevious(facts) && !isEmpty(facts)) {
    err = "it is not a files cache of this program";
    return false;
  }
  if (!execSql(db, "BEGIN IMMEDIATE", err)) return false;
  if (prepareSchemaLocked(db, err) && execSql(db, "COMMIT", err)) return true;
  damage = isDamage(db);
  std::string ignored;
  execSql(db, "ROLLBACK", ignored);
  return false;
}

// The 16 bytes of a file system's identity, big-endian.
std::array<uint8_t, 16> fileSystemBytes(const FileSystemId& fs) {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(fs.type >> (56 - 8 * i));
    out[8 + i] = static_cast<uint8_t>(fs.id >> (56 - 8 * i));
  }
  return out;
}

FileSystemId fileSystemOfBytes(const uint8_t* bytes) {
  FileSystemId fs;
  for (int i = 0; i < 8; ++i) {
    fs.type = fs.type << 8 | bytes[i];
    fs.id = fs.id << 8 | bytes[8 + i];
  }
  return fs;
}

}  // namespace

bool checkDigestCache(const std::string& path, std::string& err) {
  FileInfo info;
  if (statPath(path, info, err)) {
    return checkStoreFile(path, info, "files cache", applicationId, err) && checkPrivateStore(path, err);
  }
  if (errno != ENOENT) return false;
  // Nothing there yet: it is created in the folder named, which must exist.
  const std::string folder = parentOf(path);
  if (!statPath(folder, info, err)) return false;
  if (!info.isDirectory()) {
    err = folder + " is not a directory";
    return false;
  }
  return checkPrivateStore(path, err);
}

std::shared_ptr<DigestCache> DigestCache::open(const std::string& path, bool create,
                                               std::string& err) {
  std::shared_ptr<DigestCache> cache(new DigestCache(path));
  const std::scoped_lock lock(cache->dbLock_);
  if (!cache->openLocked(create, /*setAsideDamaged=*/true, err)) return nullptr;
  return cache;
}

bool DigestCache::openLocked(bool create, bool setAsideDamaged, std::string& err) {
  FileInfo info;
  if (!statPath(path_, info, err)) {
    if (errno != ENOENT) return false;
    if (!create) return true;
    // Made here rather than by SQLite, with the mode that keeps it to its owner; SQLite
    // gives its journal the database's mode. Checked first: not made where others may
    // write the folder.
    if (!checkPrivateStore(path_, err)) return false;
    int fd = -1;
    if (!createExclusive(path_, 0600, fd, err) && errno != EEXIST) return false;
    if (fd >= 0) closeFd(fd);
    if (!statPath(path_, info, err)) return false;
  }
  if (!checkStoreFile(path_, info, "files cache", applicationId, err) || !checkPrivateStore(path_, err)) return false;
  if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    err = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  opened_ = info;
  sqlite3_busy_timeout(db_, busyMilliseconds);
  damaged_ = false;
  if (prepareSchema(db_, err, damaged_)) return true;
  if (setAsideDamaged && damaged_) return setAsideLocked(err);
  sqlite3_close(db_);
  db_ = nullptr;
  return false;
}

bool DigestCache::setAsideLocked(std::string& err) {
  // Held exclusively, no other run is writing it while it is moved, and none has a journal
  // to play back into the new one. A header too damaged to be locked through is moved all
  // the same.
  std::string ignored;
  const bool locked = execSql(db_, "BEGIN EXCLUSIVE", ignored);
  // Moved only if it is still the file opened: another run may have set it aside already.
  FileInfo now;
  std::string aside;
  if (lstatPath(path_, now, ignored) && now.device == opened_.device &&
      now.inode == opened_.inode) {
    for (int n = 1; aside.empty(); ++n) {
      const std::string name = path_ + ".damaged-" + std::to_string(n);
      if (renameNoReplace(path_, name, err)) {
        aside = name;
      } else if (errno != EEXIST || n == 10'000) {
        if (locked) execSql(db_, "ROLLBACK", ignored);
        sqlite3_close(db_);
        db_ = nullptr;
        return false;
      }
    }
  }
  if (locked) execSql(db_, "ROLLBACK", ignored);
  sqlite3_close(db_);
  db_ = nullptr;
  if (!aside.empty()) {
    mPrint("The files cache " + path_ + " was damaged: it is kept as " + aside +
           ", and a new one is started.");
  }
  return openLocked(/*create=*/true, /*setAsideDamaged=*/false, err);
}

DigestCache::~DigestCache() { sqlite3_close(db_); }

bool DigestCache::load(const std::vector<std::string>& absRoots, CacheEntries& out,
                       std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  CacheEntries rows;
  if (loadLocked(absRoots, rows, err)) {
    out.merge(rows);
    return true;
  }
  if (!damaged_) return false;
  // Nothing of a damaged cache is used.
  return setAsideLocked(err);
}

bool DigestCache::loadLocked(const std::vector<std::string>& absRoots, CacheEntries& out,
                             std::string& err) {
  Statement select(db_,
                   "SELECT path, device, inode, size, mtime_ns, ctime_ns, digest, last_seen,"
                   " file_system FROM files WHERE path >= ?1 AND path < ?2");
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  for (const std::string& root : absRoots) {
    // Every path that starts with the root sorts between the root and the root followed by
    // "0", the byte after "/"; only the root itself and what lies below it are kept.
    const std::string below = root == "/" ? "/" : root + "/";
    const std::string end = root == "/" ? "0" : root + "0";
    sqlite3_stmt* s = select.get();
    sqlite3_reset(s);
    bindBytes(s, 1, root.data(), root.size());
    bindBytes(s, 2, end.data(), end.size());
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 0));
      std::string path(bytes != nullptr ? bytes : "", sqlite3_column_bytes(s, 0));
      if (path != root && !path.starts_with(below)) continue;
      if (sqlite3_column_bytes(s, 6) != static_cast<int>(sizeof(Digest))) continue;
      if (sqlite3_column_bytes(s, 8) != 16) continue;
      CacheEntry e;
      e.device = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
      e.inode = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
      e.size = sqlite3_column_int64(s, 3);
      e.modTime = timestampOfNanoseconds(sqlite3_column_int64(s, 4));
      e.changeTime = timestampOfNanoseconds(sqlite3_column_int64(s, 5));
      std::memcpy(e.digest.data(), sqlite3_column_blob(s, 6), sizeof(Digest));
      e.lastSeen = sqlite3_column_int64(s, 7);
      e.fileSystem = fileSystemOfBytes(static_cast<const uint8_t*>(sqlite3_column_blob(s, 8)));
      out.insert_or_assign(std::move(path), e);
    }
    if (rc != SQLITE_DONE) {
      err = sqlite3_errmsg(db_);
      damaged_ = isDamage(db_);
      return false;
    }
  }
  return true;
}

bool DigestCache::write(const std::vector<CacheRecord>& records,
                        const std::vector<std::string>& met, int64_t now, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  if (writeLocked(records, met, now, err)) return true;
  if (!damaged_) return false;
  // The rows go into the new cache; the rows met are in none any more.
  return setAsideLocked(err) && (db_ == nullptr || writeLocked(records, {}, now, err));
}

bool DigestCache::writeLocked(const std::vector<CacheRecord>& records,
                              const std::vector<std::string>& met, int64_t now,
                              std::string& err) {
  if (!execSql(db_, "BEGIN IMMEDIATE", err)) {
    damaged_ = isDamage(db_);
    return false;
  }
  if (writeRowsLocked(records, met, now, err) && execSql(db_, "COMMIT", err)) return true;
  // Told before the rollback, which sets the code of the last failure anew.
  damaged_ = isDamage(db_);
  std::string ignored;
  execSql(db_, "ROLLBACK", ignored);
  return false;
}

bool DigestCache::writeRowsLocked(const std::vector<CacheRecord>& records,
                                  const std::vector<std::string>& met, int64_t now,
                                  std::string& err) {
  Statement insert(db_,
                   "INSERT OR REPLACE INTO files VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  Statement refresh(db_, "UPDATE files SET last_seen = ?1 WHERE path = ?2");
  Statement drop(db_, "DELETE FROM files WHERE last_seen < ?1");
  if (!insert || !refresh || !drop) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  const auto done = [&](sqlite3_stmt* s) {
    const int rc = sqlite3_step(s);
    sqlite3_reset(s);
    if (rc == SQLITE_DONE) return true;
    err = sqlite3_errmsg(db_);
    return false;
  };
  for (const CacheRecord& r : records) {
    sqlite3_stmt* s = insert.get();
    bindBytes(s, 1, r.path.data(), r.path.size());
    sqlite3_bind_int64(s, 2, static_cast<int64_t>(r.entry.device));
    sqlite3_bind_int64(s, 3, static_cast<int64_t>(r.entry.inode));
    sqlite3_bind_int64(s, 4, r.entry.size);
    sqlite3_bind_int64(s, 5, nanosecondsOf(r.entry.modTime));
    sqlite3_bind_int64(s, 6, nanosecondsOf(r.entry.changeTime));
    bindBytes(s, 7, r.entry.digest.data(), r.entry.digest.size());
    sqlite3_bind_int64(s, 8, now);
    const auto fs = fileSystemBytes(r.entry.fileSystem);
    bindBytes(s, 9, fs.data(), fs.size());
    if (!done(s)) return false;
  }
  for (const std::string& path : met) {
    sqlite3_stmt* s = refresh.get();
    sqlite3_bind_int64(s, 1, now);
    bindBytes(s, 2, path.data(), path.size());
    if (!done(s)) return false;
  }
  sqlite3_bind_int64(drop.get(), 1, now - dropAfterSeconds);
  return done(drop.get());
}
