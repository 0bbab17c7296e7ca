#pragma once
// What the program's SQLite databases (the files cache, the backup catalog) share: a
// prepared statement that is finalised on every way out, the few calls around it, the check
// of an existing file before SQLite opens it, and the reading of a schema's marks.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"
#include "sys/sys.h"

// A prepared statement, finalised on every way out. False where `sql` did not prepare.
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

// Runs `sql` (statements without results). False with `err` set to SQLite's description.
bool execSql(sqlite3* db, const char* sql, std::string& err);

// Binds bytes as a blob: a zero-length blob, not NULL, for no bytes.
void bindBytes(sqlite3_stmt* stmt, int index, const void* data, size_t size);

// A time as the databases keep it, nanoseconds since 1970, and back.
int64_t nanosecondsOf(Timestamp t);
Timestamp timestampOfNanoseconds(int64_t ns);

// Whether the existing file `path` (status `info`) may be opened as the program's database
// `what` ("files cache", "catalog") with the application id `applicationId`: a regular file
// that only its owner may read or write, empty (made by a run that ended before its tables)
// or an SQLite database with that id. On failure `err` says why, in words that follow
// "Cannot use the " + what + " " + path + ": ".
bool checkStoreFile(const std::string& path, const FileInfo& info, std::string_view what,
                    uint32_t applicationId, std::string& err);

// The marks of a database's schema: its application id and version, and how many objects
// it holds.
struct SchemaFacts {
  int64_t id = 0;
  int64_t version = 0;
  int64_t objects = 0;
};
// Reads them. The statement is finished before this returns: a transaction begun while a
// read is open would not wait for another connection but fail at once.
bool readSchema(sqlite3* db, SchemaFacts& out, std::string& err);
