#include "engine/digest_cache.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/paths.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

constexpr uint32_t applicationId = 0x54775363;  // "TwSc"
constexpr int schemaVersion = 1;
// How long a task waits for another process that holds the database.
constexpr int busyMilliseconds = 10'000;

constexpr char schema[] =
    "CREATE TABLE files(path BLOB PRIMARY KEY, device INTEGER NOT NULL, inode INTEGER NOT NULL,"
    " size INTEGER NOT NULL, mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL,"
    " digest BLOB NOT NULL, last_seen INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX files_by_last_seen ON files(last_seen);";

int64_t nanoseconds(Timestamp t) { return t.sec * 1'000'000'000 + t.nsec; }

Timestamp timestampOf(int64_t ns) {
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    sec -= 1;
    nsec += 1'000'000'000;
  }
  return {sec, nsec};
}

std::string octalMode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Whether the first bytes of a database file name this program's cache: the SQLite header
// (100 bytes) with the application id at offset 68, big-endian.
bool isOurHeader(const uint8_t* header, size_t size) {
  static constexpr char magic[] = "SQLite format 3";  // with its terminating zero
  if (size < 100 || std::memcmp(header, magic, sizeof magic) != 0) return false;
  const uint32_t id = uint32_t{header[68]} << 24 | uint32_t{header[69]} << 16 |
                      uint32_t{header[70]} << 8 | uint32_t{header[71]};
  return id == applicationId;
}

// Checks an existing file at `path` whose status is `info`.
bool checkExisting(const std::string& path, const FileInfo& info, std::string& err) {
  if (!info.isRegular()) {
    err = "it is not a regular file";
    return false;
  }
  if ((info.permissions() & 077) != 0) {
    err = "it has mode " + octalMode(info.permissions()) +
          ", and a files cache must be readable and writable by its owner only (0600)";
    return false;
  }
  if (info.size == 0) return true;  // created by an earlier run that ended before its table
  ScopedFd file;
  if (!openForReading(path, file.out(), err)) return false;
  uint8_t header[100];
  size_t got = 0;
  if (!readFullAt(file.get(), path, header, sizeof header, 0, got, err)) return false;
  if (!isOurHeader(header, got)) {
    err = "it is not a files cache of this program";
    return false;
  }
  return true;
}

// Runs `sql` (statements without results). False with `err` set on failure.
bool exec(sqlite3* db, const char* sql, std::string& err) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  err = sqlite3_errmsg(db);
  return false;
}

// A prepared statement, finalised on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void bindBytes(sqlite3_stmt* stmt, int index, const void* data, size_t size) {
  // A zero-length blob, not NULL, for the empty string.
  sqlite3_bind_blob64(stmt, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT);
}

// Reads the application id and schema version; creates the table in a database that has
// none yet. False with `err` set where the database is another program's.
bool prepareSchema(sqlite3* db, std::string& err) {
  Statement check(db,
                  "SELECT (SELECT application_id FROM pragma_application_id),"
                  " (SELECT user_version FROM pragma_user_version),"
                  " (SELECT count(*) FROM sqlite_schema)");
  if (!check || sqlite3_step(check.get()) != SQLITE_ROW) {
    err = sqlite3_errmsg(db);
    return false;
  }
  const int64_t id = sqlite3_column_int64(check.get(), 0);
  const int64_t version = sqlite3_column_int64(check.get(), 1);
  const int64_t objects = sqlite3_column_int64(check.get(), 2);
  if (id == applicationId && version == schemaVersion) return true;
  if (id != 0 || objects != 0) {
    err = "it is not a files cache of this program";
    return false;
  }
  // A new, empty database: its table is made in one transaction.
  const std::string sql = std::string("BEGIN IMMEDIATE;") + schema +
                          "PRAGMA application_id = " + std::to_string(applicationId) +
                          ";PRAGMA user_version = " + std::to_string(schemaVersion) + ";COMMIT;";
  if (exec(db, sql.c_str(), err)) return true;
  std::string ignored;
  exec(db, "ROLLBACK", ignored);
  return false;
}

}  // namespace

bool checkDigestCache(const std::string& path, std::string& err) {
  FileInfo info;
  if (statPath(path, info, err)) return checkExisting(path, info, err);
  if (errno != ENOENT) return false;
  // Nothing there yet: it is created in the folder named, which must exist.
  const std::string folder = parentOf(path);
  if (!statPath(folder, info, err)) return false;
  if (!info.isDirectory()) {
    err = folder + " is not a directory";
    return false;
  }
  return true;
}

std::shared_ptr<DigestCache> DigestCache::open(const std::string& path, bool create,
                                               std::string& err) {
  std::shared_ptr<DigestCache> cache(new DigestCache(path));
  FileInfo info;
  if (!statPath(path, info, err)) {
    if (errno != ENOENT) return nullptr;
    if (!create) return cache;
    // Made here rather than by SQLite, with the mode that keeps it to its owner; SQLite
    // gives its journal the database's mode.
    int fd = -1;
    if (!createExclusive(path, 0600, fd, err) && errno != EEXIST) return nullptr;
    if (fd >= 0) closeFd(fd);
    if (!statPath(path, info, err)) return nullptr;
  }
  if (!checkExisting(path, info, err)) return nullptr;
  if (sqlite3_open_v2(path.c_str(), &cache->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    err = cache->db_ != nullptr ? sqlite3_errmsg(cache->db_) : "out of memory";
    return nullptr;
  }
  sqlite3_busy_timeout(cache->db_, busyMilliseconds);
  if (!prepareSchema(cache->db_, err)) return nullptr;
  return cache;
}

DigestCache::~DigestCache() { sqlite3_close(db_); }

bool DigestCache::load(const std::vector<std::string>& absRoots, CacheEntries& out,
                       std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  Statement select(db_,
                   "SELECT path, device, inode, size, mtime_ns, ctime_ns, digest, last_seen"
                   " FROM files WHERE path >= ?1 AND path < ?2");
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
      CacheEntry e;
      e.device = static_cast<uint64_t>(sqlite3_column_int64(s, 1));
      e.inode = static_cast<uint64_t>(sqlite3_column_int64(s, 2));
      e.size = sqlite3_column_int64(s, 3);
      e.modTime = timestampOf(sqlite3_column_int64(s, 4));
      e.changeTime = timestampOf(sqlite3_column_int64(s, 5));
      std::memcpy(e.digest.data(), sqlite3_column_blob(s, 6), sizeof(Digest));
      e.lastSeen = sqlite3_column_int64(s, 7);
      out.insert_or_assign(std::move(path), e);
    }
    if (rc != SQLITE_DONE) {
      err = sqlite3_errmsg(db_);
      return false;
    }
  }
  return true;
}

bool DigestCache::write(const std::vector<CacheRecord>& records,
                        const std::vector<std::string>& met, int64_t now, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  if (!exec(db_, "BEGIN IMMEDIATE", err)) return false;
  if (writeLocked(records, met, now, err) && exec(db_, "COMMIT", err)) return true;
  std::string ignored;
  exec(db_, "ROLLBACK", ignored);
  return false;
}

bool DigestCache::writeLocked(const std::vector<CacheRecord>& records,
                              const std::vector<std::string>& met, int64_t now,
                              std::string& err) {
  Statement insert(db_, "INSERT OR REPLACE INTO files VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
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
    sqlite3_bind_int64(s, 5, nanoseconds(r.entry.modTime));
    sqlite3_bind_int64(s, 6, nanoseconds(r.entry.changeTime));
    bindBytes(s, 7, r.entry.digest.data(), r.entry.digest.size());
    sqlite3_bind_int64(s, 8, now);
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
