#pragma once
// SHA-256 of one file's whole contents, read in chunks into a worker's own buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/records.h"

struct evp_md_ctx_st;

// The size of a hashing worker's read buffer, and so of the largest chunk read at once.
inline constexpr size_t hashChunkSize = size_t{1} << 20;

// What one hashing worker owns for its whole life and reuses for every file: the read buffer
// and the digest computation. Not shared between tasks.
class HashScratch {
 public:
  HashScratch();
  ~HashScratch();
  HashScratch(const HashScratch&) = delete;
  HashScratch& operator=(const HashScratch&) = delete;

  uint8_t* buffer() { return buffer_.get(); }
  evp_md_ctx_st* context() { return context_; }
  // The bytes this worker read to decide (hashed or compared), for its command's counts.
  int64_t bytesRead = 0;

 private:
  std::unique_ptr<uint8_t[]> buffer_;  // hashChunkSize bytes
  evp_md_ctx_st* context_;
};

// The SHA-256 of bytes given piece by piece, for a reader that holds its own buffer.
class ContentDigest {
 public:
  ContentDigest();
  ~ContentDigest();
  ContentDigest(const ContentDigest&) = delete;
  ContentDigest& operator=(const ContentDigest&) = delete;

  void add(const void* data, size_t size);
  Digest finish();

 private:
  evp_md_ctx_st* context_;
};

// Hashes the file at `path`. On success sets `digest` and returns true. On failure sets
// `digest` to all zero, returns false and sets `err` to the line to print: "Error while
// opening " or "Error while reading " + path + ": " + the system error text. A final
// symbolic link is not followed, and nothing waits: what is at `path` is opened without
// blocking and must be a regular file ("open " + path + ": not a regular file" otherwise; a
// directory gives the reading error "read " + path + ": is a directory"). Adds each
// chunk's size to stats.thisRunBytes and, at the end of the file, 1 to stats.thisRunFiles,
// both atomically; replaces stats.lastFile by `path` before each chunk is digested. Takes
// no lock. Never raises a fatal error.
bool hashFile(const std::string& path, Stats& stats, HashScratch& scratch, Digest& digest,
              std::string& err);

class SizeCensus;
struct CachedFile;

enum class HashOutcome {
  hashed,  // `digest` is set
  failed,  // `err` holds the line to print
  noTwin,  // no other file of the run can have its content: it is not to be delivered
};

// hashFile for the entry `name` of the open directory `dirFd` (currentDirectoryFd: `name`
// is a path), whose path as the walk formed it is `path`; messages and counters name `path`.
// With a `census`, what is read is planned by planOpened (engine/file_plan.h):
// - a file that can have no twin is closed again unread, after its opening has succeeded,
//   and counts nothing (noTwin);
// - a file with one possible twin is compared with it byte by byte, to its exact size and
//   one byte more: equal, its digest is the pair's key; different, it has no twin. A twin
//   that cannot be read, is no longer a regular file of this size, is this very file, or
//   changes during the comparison, leaves the file to be hashed as usual;
// - of more than two files of one size and head, the file is compared with their anchor
//   (see Anchor in engine/verdicts.h) and gets its digest when equal; otherwise it is hashed, or,
//   becoming the anchor of a group without one, read through and given their pair key;
// - a file whose head the plan needs, and whose status is still `seenAs`, is taken to
//   start with bytes that hash to `seenHead` (both null: they are read).
// A comparison's verdict about the other file is left for that file's own visit (see
// leaveVerdict).
// Sets `readAs` to the state of the file whose bytes gave `digest` (see File::readAs).
// With `cached` (the files cache of the command, engine/cache_session.h), a file about to
// be hashed whole whose open file's status matches the cache's row for its path takes the
// row's digest unread (it counts as one file and no bytes), and the digest of a file hashed
// whole is recorded there where the file had settled before it was opened.
HashOutcome hashFileAt(int dirFd, const char* name, const std::string& path, Stats& stats,
                       HashScratch& scratch, const SizeCensus* census, Digest& digest,
                       FileIdentity& readAs, std::string& err, const FileIdentity* seenAs = nullptr,
                       const uint64_t* seenHead = nullptr, const CachedFile* cached = nullptr);
