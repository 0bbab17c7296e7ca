/*
 * Keeps the backup catalog in an SQLite database. `open` checks the file's owner and marks,
 * creates the file where asked, and lays down the tables once. Every public method takes dbLock_,
 * prepares its statements anew, and runs them through runToEnd or eachRow; these reset each
 * statement and turn SQLite errors into `err`. Writing methods run their body inside
 * `transaction`, which commits only when the body succeeds. Version rows depend on the run ids
 * that beginRun hands out: write and finishRun close a version at run - 1. Reads give nothing, and
 * succeed, when db_ is null or the root is unknown.
 */
#include "catalog/catalog.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "store/private_store.h"
#include "store/sqlite_store.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/paths.h"

namespace {

constexpr uint32_t applicationId = 0x54775463;  // "TwTc"
constexpr int schemaVersion = 1;
// Another connection's lock is waited for this long before a statement fails as busy.
constexpr int busyMilliseconds = 10'000;

// The primary key (digest, path) makes one copy row per content and place, which the upsert in
// write relies on. The index on (root, path, first_run) serves the path lookups of treeOf and
// versionsOf.
constexpr char schema[] =
    "CREATE TABLE runs(id INTEGER PRIMARY KEY, started_ns INTEGER NOT NULL, ended_ns INTEGER,"
    " finished INTEGER NOT NULL DEFAULT 0, target BLOB NOT NULL, pid INTEGER NOT NULL,"
    " boot BLOB NOT NULL, tidied INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE roots(id INTEGER PRIMARY KEY, path BLOB NOT NULL UNIQUE);"
    "CREATE TABLE run_roots(run INTEGER NOT NULL, root INTEGER NOT NULL,"
    " PRIMARY KEY(run, root)) WITHOUT ROWID;"
    "CREATE TABLE versions(id INTEGER PRIMARY KEY, root INTEGER NOT NULL, path BLOB NOT NULL,"
    " directory INTEGER NOT NULL, digest BLOB, size INTEGER NOT NULL, mode INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, first_run INTEGER NOT NULL, last_run INTEGER);"
    "CREATE INDEX versions_by_path ON versions(root, path, first_run);"
    "CREATE TABLE copies(digest BLOB NOT NULL, path BLOB NOT NULL, run INTEGER NOT NULL,"
    " damage INTEGER NOT NULL DEFAULT 0, checked_ns INTEGER,"
    " PRIMARY KEY(digest, path)) WITHOUT ROWID;";

// Binds the string's bytes with its size, so a path is stored byte for byte rather than up to a
// zero byte.
void bindText(sqlite3_stmt* s, int index, const std::string& text) {
  bindBytes(s, index, text.data(), text.size());
}

// A NULL or empty column gives a null pointer and size 0, which yields an empty string.
std::string columnBytes(sqlite3_stmt* s, int column) {
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, column));
  return std::string(bytes != nullptr ? bytes : "", sqlite3_column_bytes(s, column));
}

Digest columnDigest(sqlite3_stmt* s, int column) {
  Digest d{};
  // Any other size, including the NULL digest of a directory, leaves the digest zero-filled.
  if (sqlite3_column_bytes(s, column) == static_cast<int>(sizeof d)) {
    std::memcpy(d.data(), sqlite3_column_blob(s, column), sizeof d);
  }
  return d;
}

// Steps `s` to its end, resetting it. False with `err` set where it fails.
bool runToEnd(sqlite3* db, sqlite3_stmt* s, std::string& err) {
  // Meant for statements that return no rows: a returned row counts as failure. The reset lets the
  // same prepared statement be bound and run again, as the loops in write and finishRun do.
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc == SQLITE_DONE) return true;
  err = sqlite3_errmsg(db);
  return false;
}

// Calls `row` for each row of `s`, then resets it.
bool eachRow(sqlite3* db, sqlite3_stmt* s, const std::function<void(sqlite3_stmt*)>& row,
             std::string& err) {
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) row(s);
  // The statement is reset even after an error, so it can be stepped again; `rc` is the first code
  // that was not a row.
  sqlite3_reset(s);
  if (rc == SQLITE_DONE) return true;
  err = sqlite3_errmsg(db);
  return false;
}

// Sets `out` to the one integer that `sql` gives, with `param` bound to ?1 where given.
bool queryInteger(sqlite3* db, const char* sql, std::optional<int64_t> param, int64_t& out,
                  std::string& err) {
  Statement query(db, sql);
  if (!query) {
    err = sqlite3_errmsg(db);
    return false;
  }
  if (param) sqlite3_bind_int64(query.get(), 1, *param);
  // With no row, `out` stays 0; with several rows, the last one wins.
  out = 0;
  return eachRow(
      db, query.get(), [&](sqlite3_stmt* s) { out = sqlite3_column_int64(s, 0); }, err);
}

// The columns that versionOf reads, in its order.
constexpr char versionColumns[] =
    "r.path, v.path, v.directory, v.digest, v.size, v.mode, v.mtime_ns, v.first_run, v.last_run";
// Reads the columns at the positions of versionColumns. The digest is read only for files. lastRun
// stays empty where the column is NULL, that is, for a version still current.
VersionRow versionOf(sqlite3_stmt* s) {
  VersionRow v;
  v.root = columnBytes(s, 0);
  v.path = columnBytes(s, 1);
  v.entry.directory = sqlite3_column_int(s, 2) != 0;
  if (!v.entry.directory) v.entry.digest = columnDigest(s, 3);
  v.entry.size = sqlite3_column_int64(s, 4);
  v.entry.mode = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
  v.entry.modTime = timestampOfNanoseconds(sqlite3_column_int64(s, 6));
  v.firstRun = sqlite3_column_int64(s, 7);
  if (sqlite3_column_type(s, 8) != SQLITE_NULL) v.lastRun = sqlite3_column_int64(s, 8);
  return v;
}

// A copy from the columns digest, path, run and damage.
CopyRow copyRowOf(sqlite3_stmt* s) {
  // The stored damage number is cast straight to CopyDamage, so the stored values are the enum's.
  return {columnDigest(s, 0), columnBytes(s, 1), sqlite3_column_int64(s, 2),
          static_cast<CopyDamage>(sqlite3_column_int(s, 3))};
}

// Binds the root to ?1, and the paths at or below `below` to ?2 (the path itself), ?3 and
// ?4 (what sorts from `below` + "/" up to `below` + "0", "0" being the byte after "/").
// An empty `below` binds NULL to ?2: every path of the root.
void bindRange(sqlite3_stmt* s, int64_t root, const std::string& below) {
  // Example: `below` "g00/d00" binds ?3 "g00/d00/" and ?4 "g00/d000". "g00/d00/f.dat" falls
  // between them. "g00/d001" is at or above ?4, and "g00/d00.bak" is below ?3 ('.' sorts before
  // '/'), so neither matches.
  sqlite3_bind_int64(s, 1, root);
  if (below.empty()) {
    // ?3 and ?4 stay unbound, which is NULL in SQLite; the ?2 IS NULL test alone decides.
    sqlite3_bind_null(s, 2);
    return;
  }
  bindText(s, 2, below);
  bindText(s, 3, below + "/");
  bindText(s, 4, below + "0");
}
// Used by treeOf and versionsOf with the bindings of bindRange. ?2 matches the path itself, and ?3
// with ?4 match everything beneath it.
constexpr char inRange[] = "(?2 IS NULL OR v.path = ?2 OR (v.path >= ?3 AND v.path < ?4))";

// Whether the marks say the database is this program's catalog (1), empty (0), or another
// program's (-1, with `err` set).
int schemaState(const SchemaFacts& f, std::string& err) {
  // A different schema version, even with this program's id, is refused like a foreign file.
  if (f.id == applicationId && f.version == schemaVersion) return 1;
  // No id and no tables: an empty file, such as the one that open creates.
  if (f.id == 0 && f.objects == 0) return 0;
  err = "it is not a catalog of this program";
  return -1;
}

// Makes the tables of a new catalog. The look before the write transaction has ended when
// that transaction starts, and is taken again inside it: another run may have made them.
bool prepareSchema(sqlite3* db, std::string& err) {
  // The first look settles the common cases, an existing catalog or a foreign file, without taking
  // the write lock.
  SchemaFacts facts;
  if (!readSchema(db, facts, err)) return false;
  if (const int state = schemaState(facts, err); state != 0) return state > 0;
  // The write lock is taken before the second look, so no other connection can create the tables
  // between the look and the creation.
  if (!execSql(db, "BEGIN IMMEDIATE", err)) return false;
  bool made = readSchema(db, facts, err);
  // A failed second read counts as foreign; readSchema has set `err`.
  const int state = made ? schemaState(facts, err) : -1;
  if (state == 0) {
    // The tables and both marks go in one transaction, so a kill leaves either an empty file or a
    // whole catalog.
    const std::string sql = std::string(schema) +
                            "PRAGMA application_id = " + std::to_string(applicationId) +
                            ";PRAGMA user_version = " + std::to_string(schemaVersion) + ";";
    made = execSql(db, sql.c_str(), err);
  } else {
    // Another process made the catalog in the meantime: state 1 commits an empty transaction and
    // succeeds.
    made = state > 0;
  }
  if (made && execSql(db, "COMMIT", err)) return true;
  std::string ignored;
  // A rollback error is dropped, so `err` keeps the first cause.
  execSql(db, "ROLLBACK", ignored);
  return false;
}

}  // namespace

// Examples with folder "/mnt/d": "/mnt/d/backup/x" becomes "backup/x", "/mnt/d" becomes ".", and
// "/mnt/dx" stays absolute because the byte after the prefix is not '/'. With folder "/", only the
// leading slash is removed.
std::string storedPathOf(const std::string& folder, const std::string& absPath) {
  if (absPath == folder) return ".";
  if (folder == "/") return absPath.substr(1);
  if (absPath.size() > folder.size() && absPath.compare(0, folder.size(), folder) == 0 &&
      absPath[folder.size()] == '/') {
    return absPath.substr(folder.size() + 1);
  }
  return absPath;
}

// The inverse of storedPathOf: an absolute stored path is kept, "." names the folder itself, and
// anything else is joined to it.
std::string absolutePathOf(const std::string& folder, const std::string& stored) {
  if (!stored.empty() && stored[0] == '/') return stored;
  if (stored == ".") return folder;
  return joinPath(folder, stored);
}

bool checkCatalog(const std::string& path, std::string& err) {
  // Its rows say which contents are backed up and where: only this user may have written it.
  if (!checkPrivateStore(path, err)) return false;
  FileInfo info;
  if (statPath(path, info, err)) return checkStoreFile(path, info, "catalog", applicationId, err);
  // Relies on statPath leaving errno from the failed call. Any error other than a missing file
  // fails with statPath's message.
  if (errno != ENOENT) return false;
  const std::string folder = parentOf(path);
  if (!statPath(folder, info, err)) return false;
  if (!info.isDirectory()) {
    err = folder + " is not a directory";
    return false;
  }
  return true;
}

// The object is built before any check. With nothing at `path` and `create` false, it is returned
// with db_ null: its reads give nothing, and transaction refuses every write.
std::shared_ptr<Catalog> Catalog::open(const std::string& path, bool create, std::string& err) {
  std::shared_ptr<Catalog> catalog(new Catalog(path, parentOf(path)));
  if (!checkPrivateStore(path, err)) return nullptr;
  FileInfo info;
  if (!statPath(path, info, err)) {
    if (errno != ENOENT) return nullptr;
    if (!create) return catalog;
    int fd = -1;
    // EEXIST is tolerated because another process may create the file between the stat and this
    // call. The stat that follows then looks at whichever file is there.
    if (!createExclusive(path, 0600, fd, err) && errno != EEXIST) return nullptr;
    if (fd >= 0) closeFd(fd);
    if (!statPath(path, info, err)) return nullptr;
  }
  // The file is checked before SQLite opens it. The open flags leave out CREATE, so SQLite never
  // creates a file itself, and NOMUTEX leaves all serialising to dbLock_.
  if (!checkStoreFile(path, info, "catalog", applicationId, err)) return nullptr;
  if (sqlite3_open_v2(path.c_str(), &catalog->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite leaves the handle null only where it could not allocate one. Otherwise the handle is
    // kept in db_ and closed by the destructor.
    err = catalog->db_ != nullptr ? sqlite3_errmsg(catalog->db_) : "out of memory";
    return nullptr;
  }
  sqlite3_busy_timeout(catalog->db_, busyMilliseconds);
  // A run reads every current version of its roots through the path index: with SQLite's
  // default 2 MB of cache, a catalog of a large tree is read from the file several times.
  std::string ignored;
  // A negative size is in KiB: -65536 KiB is 64 MiB. A failure is ignored, since only speed
  // depends on it.
  execSql(catalog->db_, "PRAGMA cache_size = -65536", ignored);  // 64 MiB at most, as needed
  if (!prepareSchema(catalog->db_, err)) return nullptr;
  return catalog;
}

// sqlite3_close on a null handle does nothing, so a catalog opened without a database is destroyed
// without error.
Catalog::~Catalog() { sqlite3_close(db_); }

// Takes no lock of its own: every caller holds dbLock_. The body sets `err` when it returns false,
// and any false from the body or from COMMIT rolls the whole body back. BEGIN IMMEDIATE takes the
// write lock at once, waiting up to the busy timeout.
bool Catalog::transaction(const std::function<bool()>& body, std::string& err) {
  if (db_ == nullptr) {
    err = "there is no catalog";
    return false;
  }
  if (!execSql(db_, "BEGIN IMMEDIATE", err)) return false;
  if (body() && execSql(db_, "COMMIT", err)) return true;
  std::string ignored;
  execSql(db_, "ROLLBACK", ignored);
  return false;
}

// Id 0 means no such root; SQLite gives its rowids from 1 upward. With `create`, the insert runs
// inside the caller's transaction, so it is undone with the rest on failure.
bool Catalog::rootId(const std::string& absRoot, bool create, int64_t& id, std::string& err) {
  id = 0;
  Statement find(db_, "SELECT id FROM roots WHERE path = ?1");
  if (!find) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  bindText(find.get(), 1, absRoot);
  if (!eachRow(db_, find.get(), [&](sqlite3_stmt* s) { id = sqlite3_column_int64(s, 0); },
               err)) {
    return false;
  }
  if (id != 0 || !create) return true;
  Statement add(db_, "INSERT INTO roots(path) VALUES(?1)");
  if (!add) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  bindText(add.get(), 1, absRoot);
  if (!runToEnd(db_, add.get(), err)) return false;
  id = sqlite3_last_insert_rowid(db_);
  return true;
}

bool Catalog::beginRun(const std::vector<std::string>& absRoots, const std::string& absTarget,
                       Timestamp started, int64_t& run, std::string& err) {
  // The run row and its roots are written in one transaction. INSERT OR IGNORE keeps a root that
  // appears twice in `absRoots` from failing the primary key of run_roots.
  const std::scoped_lock lock(dbLock_);
  return transaction(
      [&] {
        Statement add(db_,
                      "INSERT INTO runs(started_ns, target, pid, boot) VALUES(?1, ?2, ?3, ?4)");
        Statement join(db_, "INSERT OR IGNORE INTO run_roots VALUES(?1, ?2)");
        if (!add || !join) {
          err = sqlite3_errmsg(db_);
          return false;
        }
        sqlite3_bind_int64(add.get(), 1, nanosecondsOf(started));
        // Stored relative to the catalog's folder where possible, so a moved drive still finds the
        // target.
        bindText(add.get(), 2, storedPathOf(folder_, absTarget));
        sqlite3_bind_int64(add.get(), 3, processId());
        bindText(add.get(), 4, bootId());
        if (!runToEnd(db_, add.get(), err)) return false;
        run = sqlite3_last_insert_rowid(db_);
        for (const std::string& root : absRoots) {
          int64_t id = 0;
          if (!rootId(root, true, id, err)) return false;
          sqlite3_bind_int64(join.get(), 1, run);
          sqlite3_bind_int64(join.get(), 2, id);
          if (!runToEnd(db_, join.get(), err)) return false;
        }
        return true;
      },
      err);
}

bool Catalog::rootCount(int64_t& count, std::string& err) {
  return queryInteger(db_, "SELECT count(*) FROM roots", std::nullopt, count, err);
}

bool Catalog::currentVersions(const std::string& absRoot, const EachCurrent& each,
                              std::string& err) {
  const std::scoped_lock lock(dbLock_);
  // Without a database or a known root there is nothing current, and the caller sees an empty
  // catalog.
  if (db_ == nullptr) return true;
  int64_t root = 0, roots = 0;
  if (!rootId(absRoot, false, root, err)) return false;
  if (root == 0) return true;
  if (!rootCount(roots, err)) return false;
  // Where the catalog holds this root only, reading the table in its own order reads no row
  // more than the path index would, and spares the look-up of each row through it.
  Statement select(db_, roots == 1
                            ? "SELECT id, path, directory, digest, size, mode, mtime_ns"
                              " FROM versions NOT INDEXED WHERE root = ?1 AND last_run IS NULL"
                            : "SELECT id, path, directory, digest, size, mode, mtime_ns"
                              " FROM versions WHERE root = ?1 AND last_run IS NULL");
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  sqlite3_bind_int64(select.get(), 1, root);
  return eachRow(
      db_, select.get(),
      [&](sqlite3_stmt* s) {
        VersionEntry e;
        e.directory = sqlite3_column_int(s, 2) != 0;
        if (!e.directory) e.digest = columnDigest(s, 3);
        e.size = sqlite3_column_int64(s, 4);
        e.mode = static_cast<uint32_t>(sqlite3_column_int64(s, 5));
        e.modTime = timestampOfNanoseconds(sqlite3_column_int64(s, 6));
        // The view points into SQLite's row buffer, which is valid only until the next step:
        // `each` must copy the path if it keeps it.
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(s, 1));
        each(std::string_view(bytes != nullptr ? bytes : "", sqlite3_column_bytes(s, 1)),
             sqlite3_column_int64(s, 0), e);
      },
      err);
}

// For each change, the old version is closed before the new one is added, so a path has at most
// one current row after the commit. Root ids are looked up once per distinct root and cached in
// `roots`.
bool Catalog::write(int64_t run, const std::vector<Change>& changes,
                    const std::vector<std::pair<Digest, std::string>>& copies,
                    std::string& err) {
  const std::scoped_lock lock(dbLock_);
  return transaction(
      [&] {
        Statement close(db_, "UPDATE versions SET last_run = ?1 WHERE id = ?2");
        Statement add(db_,
                      "INSERT INTO versions(root, path, directory, digest, size, mode, mtime_ns,"
                      " first_run) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        // A copy found again counts as intact again: it holds the bytes now.
        Statement copy(db_,
                       "INSERT INTO copies(digest, path, run) VALUES(?1, ?2, ?3)"
                       " ON CONFLICT(digest, path) DO UPDATE SET run = ?3, damage = 0");
        // A content copied again no longer points to the copies that a check found missing
        // or damaged: the new copy takes their place, and a later check is clean.
        Statement forget(db_, "DELETE FROM copies WHERE digest = ?1 AND damage != 0");
        if (!close || !add || !copy || !forget) {
          err = sqlite3_errmsg(db_);
          return false;
        }
        std::unordered_map<std::string, int64_t> roots;
        for (const Change& c : changes) {
          if (c.closeVersion != 0) {
            // Example: a version seen by runs 3 to 7 and found changed by run 8 gets last_run 7,
            // and the new row gets first_run 8. treeOf(7) gives the old state and treeOf(8) the
            // new one.
            sqlite3_bind_int64(close.get(), 1, run - 1);
            sqlite3_bind_int64(close.get(), 2, c.closeVersion);
            if (!runToEnd(db_, close.get(), err)) return false;
          }
          auto it = roots.find(c.root);
          if (it == roots.end()) {
            int64_t id = 0;
            if (!rootId(c.root, true, id, err)) return false;
            it = roots.emplace(c.root, id).first;
          }
          sqlite3_stmt* s = add.get();
          sqlite3_bind_int64(s, 1, it->second);
          bindText(s, 2, c.path);
          sqlite3_bind_int(s, 3, c.entry.directory ? 1 : 0);
          if (c.entry.directory) {
            // Directories have no digest; versionOf reads none back for them.
            sqlite3_bind_null(s, 4);
          } else {
            bindBytes(s, 4, c.entry.digest.data(), c.entry.digest.size());
          }
          sqlite3_bind_int64(s, 5, c.entry.size);
          sqlite3_bind_int64(s, 6, c.entry.mode);
          sqlite3_bind_int64(s, 7, nanosecondsOf(c.entry.modTime));
          sqlite3_bind_int64(s, 8, run);
          if (!runToEnd(db_, s, err)) return false;
        }
        for (const auto& [digest, absPath] : copies) {
          // The damaged and missing rows of the content go first. The upsert that follows then
          // meets only an intact row at the same path, whose run it updates, or none.
          bindBytes(forget.get(), 1, digest.data(), digest.size());
          if (!runToEnd(db_, forget.get(), err)) return false;
          sqlite3_stmt* s = copy.get();
          bindBytes(s, 1, digest.data(), digest.size());
          bindText(s, 2, storedPathOf(folder_, absPath));
          sqlite3_bind_int64(s, 3, run);
          if (!runToEnd(db_, s, err)) return false;
        }
        return true;
      },
      err);
}

// Versions that the run never met are closed at run - 1 in the same transaction that marks the run
// finished. A run that is interrupted before this therefore leaves them current and itself
// unfinished.
bool Catalog::finishRun(int64_t run, const std::vector<int64_t>& unmet, Timestamp ended,
                        std::string& err) {
  const std::scoped_lock lock(dbLock_);
  return transaction(
      [&] {
        Statement close(db_, "UPDATE versions SET last_run = ?1 WHERE id = ?2");
        Statement end(db_, "UPDATE runs SET ended_ns = ?1, finished = 1 WHERE id = ?2");
        if (!close || !end) {
          err = sqlite3_errmsg(db_);
          return false;
        }
        for (const int64_t id : unmet) {
          sqlite3_bind_int64(close.get(), 1, run - 1);
          sqlite3_bind_int64(close.get(), 2, id);
          if (!runToEnd(db_, close.get(), err)) return false;
        }
        sqlite3_bind_int64(end.get(), 1, nanosecondsOf(ended));
        sqlite3_bind_int64(end.get(), 2, run);
        return runToEnd(db_, end.get(), err);
      },
      err);
}

bool Catalog::intactDigests(std::vector<Digest>& out, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  // A null database returns an empty list, which makes every content look not yet copied.
  if (db_ == nullptr) return true;
  // The rows come in the order of the key (digest, path), so a content's copies follow each
  // other; dropping the repeats here costs less than DISTINCT, which compares every row in
  // the database's own way.
  Statement select(db_, "SELECT digest FROM copies WHERE damage = 0 ORDER BY digest");
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  // Results are appended after anything already in `out`. The repeat check compares only with what
  // this call appended, and the order is SQLite's byte-by-byte BLOB order.
  const size_t first = out.size();
  return eachRow(
      db_, select.get(),
      [&](sqlite3_stmt* s) {
        const Digest d = columnDigest(s, 0);
        if (out.size() == first || out.back() != d) out.push_back(d);
      },
      err);
}

bool Catalog::runs(std::vector<RunRow>& out, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  Statement select(db_,
                   "SELECT id, started_ns, ended_ns, finished, target, pid, boot, tidied FROM runs"
                   " ORDER BY id");
  // Every run's roots in one pass, in the order of the runs: a query for each run would
  // cost every command of a catalog with years of nights a look-up for each night.
  Statement roots(db_,
                  "SELECT j.run, r.path FROM run_roots j JOIN roots r ON r.id = j.root"
                  " ORDER BY j.run, r.path");
  if (!select || !roots) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  // Both queries are ordered by run id, so one forward walk with `next` matches every roots row to
  // its run. Example: runs 1, 2 and 4 with root rows for runs 1, 4 and 4: `next` moves 0 to 2 and
  // fills run 4 twice.
  const size_t first = out.size();
  if (!eachRow(
          db_, select.get(),
          [&](sqlite3_stmt* s) {
            RunRow r;
            r.id = sqlite3_column_int64(s, 0);
            r.started = timestampOfNanoseconds(sqlite3_column_int64(s, 1));
            if (sqlite3_column_type(s, 2) != SQLITE_NULL) {
              r.ended = timestampOfNanoseconds(sqlite3_column_int64(s, 2));
            }
            r.finished = sqlite3_column_int(s, 3) != 0;
            r.target = columnBytes(s, 4);
            r.pid = sqlite3_column_int64(s, 5);
            r.boot = columnBytes(s, 6);
            r.tidied = sqlite3_column_int(s, 7) != 0;
            out.push_back(std::move(r));
          },
          err)) {
    return false;
  }
  size_t next = first;
  return eachRow(
      db_, roots.get(),
      [&](sqlite3_stmt* s) {
        const int64_t run = sqlite3_column_int64(s, 0);
        while (next < out.size() && out[next].id < run) next++;
        if (next < out.size() && out[next].id == run) {
          out[next].roots.push_back(columnBytes(s, 1));
        }
      },
      err);
}

// Example: a version with first_run 3 and last_run 7 is part of run 5 but not of run 8; a current
// version with first_run 3 is part of every run from 3. Ordering by path puts each directory
// before its contents, since a path sorts before every longer path that it prefixes.
bool Catalog::treeOf(int64_t run, const std::string& absRoot, const std::string& below,
                     std::vector<VersionRow>& out, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  int64_t root = 0;
  if (!rootId(absRoot, false, root, err)) return false;
  if (root == 0) return true;
  // The SQL is built on each call from the shared column list and the range test. The join
  // supplies the root's absolute path to every row.
  const std::string sql = std::string("SELECT ") + versionColumns +
                          " FROM versions v JOIN roots r ON r.id = v.root"
                          " WHERE v.root = ?1 AND " + inRange +
                          " AND v.first_run <= ?5 AND (v.last_run IS NULL OR v.last_run >= ?5)"
                          " ORDER BY v.path";
  Statement select(db_, sql.c_str());
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  bindRange(select.get(), root, below);
  sqlite3_bind_int64(select.get(), 5, run);
  return eachRow(
      db_, select.get(), [&](sqlite3_stmt* s) { out.push_back(versionOf(s)); }, err);
}

// Unlike treeOf, this ignores runs: it returns every row, grouped by path and ordered by first_run
// within each path.
bool Catalog::versionsOf(const std::string& absRoot, const std::string& below,
                         std::vector<VersionRow>& out, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  int64_t root = 0;
  if (!rootId(absRoot, false, root, err)) return false;
  if (root == 0) return true;
  const std::string sql = std::string("SELECT ") + versionColumns +
                          " FROM versions v JOIN roots r ON r.id = v.root"
                          " WHERE v.root = ?1 AND " + inRange + " ORDER BY v.path, v.first_run";
  Statement select(db_, sql.c_str());
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  bindRange(select.get(), root, below);
  return eachRow(
      db_, select.get(), [&](sqlite3_stmt* s) { out.push_back(versionOf(s)); }, err);
}

bool Catalog::copiesOf(const Digest& digest, std::vector<CopyRow>& out, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  // Intact copies come first, because damage 0 sorts lowest; then the newest run, then the path.
  Statement select(db_,
                   "SELECT digest, path, run, damage FROM copies WHERE digest = ?1"
                   " ORDER BY damage, run DESC, path");
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  bindBytes(select.get(), 1, digest.data(), digest.size());
  return eachRow(
      db_, select.get(),
      [&](sqlite3_stmt* s) { out.push_back(copyRowOf(s)); },
      err);
}

bool Catalog::allCopies(std::vector<CopyRow>& out, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  if (db_ == nullptr) return true;
  // In the order of the primary key, so a content's copies are adjacent.
  Statement select(db_, "SELECT digest, path, run, damage FROM copies ORDER BY digest, path");
  if (!select) {
    err = sqlite3_errmsg(db_);
    return false;
  }
  return eachRow(
      db_, select.get(),
      [&](sqlite3_stmt* s) { out.push_back(copyRowOf(s)); },
      err);
}

bool Catalog::markTidied(int64_t run, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  return transaction(
      [&] {
        // An unknown run id updates no row and still succeeds.
        Statement mark(db_, "UPDATE runs SET tidied = 1 WHERE id = ?1");
        if (!mark) {
          err = sqlite3_errmsg(db_);
          return false;
        }
        sqlite3_bind_int64(mark.get(), 1, run);
        return runToEnd(db_, mark.get(), err);
      },
      err);
}

// `stored` is matched as stored, with no conversion. A copy that is not in the table is left
// alone, and the call still succeeds.
bool Catalog::markCopy(const Digest& digest, const std::string& stored, CopyDamage damage,
                       Timestamp checked, std::string& err) {
  const std::scoped_lock lock(dbLock_);
  return transaction(
      [&] {
        Statement mark(db_,
                       "UPDATE copies SET damage = ?1, checked_ns = ?2"
                       " WHERE digest = ?3 AND path = ?4");
        if (!mark) {
          err = sqlite3_errmsg(db_);
          return false;
        }
        sqlite3_bind_int(mark.get(), 1, static_cast<int>(damage));
        sqlite3_bind_int64(mark.get(), 2, nanosecondsOf(checked));
        bindBytes(mark.get(), 3, digest.data(), digest.size());
        bindText(mark.get(), 4, stored);
        return runToEnd(db_, mark.get(), err);
      },
      err);
}
