/*
 * Helpers for an SQLite-backed store. checkStoreFile vets a file before it is opened: it must be
 * regular, have no group or other permission bits, and, unless it is empty, carry a header with
 * the program's application id. readSchema fetches the application id, the user version and the
 * object count in one query. The rest run SQL, bind blobs and convert timestamps to and from whole
 * nanoseconds.
 */
#include "store/sqlite_store.h"

#include <cstdio>
#include <cstring>

#include "sys/scoped.h"

namespace {

std::string octalMode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// Whether the first bytes of a file are an SQLite header (100 bytes) with the application
// id `applicationId` at offset 68, big-endian.
bool hasApplicationId(const uint8_t* header, size_t size, uint32_t applicationId) {
  static constexpr char magic[] = "SQLite format 3";  // with its terminating zero
  // The magic comparison includes the terminating zero, 16 bytes in all. The id is read
  // big-endian, so bytes 12 34 56 78 at offsets 68 to 71 give 0x12345678.
  if (size < 100 || std::memcmp(header, magic, sizeof magic) != 0) return false;
  const uint32_t id = uint32_t{header[68]} << 24 | uint32_t{header[69]} << 16 |
                      uint32_t{header[70]} << 8 | uint32_t{header[71]};
  return id == applicationId;
}

}  // namespace

bool execSql(sqlite3* db, const char* sql, std::string& err) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  err = sqlite3_errmsg(db);
  return false;
}

void bindBytes(sqlite3_stmt* stmt, int index, const void* data, size_t size) {
  // A null pointer would bind SQL NULL, so an empty blob is bound from a literal; SQLITE_TRANSIENT
  // makes SQLite copy the bytes before the call returns.
  sqlite3_bind_blob64(stmt, index, size == 0 ? "" : data, size, SQLITE_TRANSIENT);
}

int64_t nanosecondsOf(Timestamp t) { return t.sec * 1'000'000'000 + t.nsec; }

Timestamp timestampOfNanoseconds(int64_t ns) {
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  // Division truncates toward zero, so -1 ns gives sec 0 and nsec -1, which this step turns into
  // sec -1 and nsec 999,999,999.
  if (nsec < 0) {
    sec -= 1;
    nsec += 1'000'000'000;
  }
  return {sec, nsec};
}

bool checkStoreFile(const std::string& path, const FileInfo& info, std::string_view what,
                    uint32_t applicationId, std::string& err) {
  if (!info.isRegular()) {
    err = "it is not a regular file";
    return false;
  }
  if ((info.permissions() & 077) != 0) {
    err = "it has mode " + octalMode(info.permissions()) + ", and a " + std::string(what) +
          " must be readable and writable by its owner only (0600)";
    return false;
  }
  if (info.size == 0) return true;
  ScopedFd file;
  if (!openForReading(path, file.out(), err)) return false;
  uint8_t header[100];
  size_t got = 0;
  if (!readFullAt(file.get(), path, header, sizeof header, 0, got, err)) return false;
  if (!hasApplicationId(header, got, applicationId)) {
    err = "it is not a " + std::string(what) + " of this program";
    return false;
  }
  return true;
}

bool readSchema(sqlite3* db, SchemaFacts& out, std::string& err) {
  Statement check(db,
                  "SELECT (SELECT application_id FROM pragma_application_id),"
                  " (SELECT user_version FROM pragma_user_version),"
                  " (SELECT count(*) FROM sqlite_schema)");
  if (!check || sqlite3_step(check.get()) != SQLITE_ROW) {
    err = sqlite3_errmsg(db);
    return false;
  }
  out.id = sqlite3_column_int64(check.get(), 0);
  out.version = sqlite3_column_int64(check.get(), 1);
  out.objects = sqlite3_column_int64(check.get(), 2);
  return true;
}
