#pragma once
// What resolving a file asks of the file system and of the files cache, and what comes back:
// the one narrow interface through which a file is read (engine/read/plain_reader.h reads a
// real file; tests replay what a reader saw). A reader reads, it records nothing: what it
// saw goes back to the resolving, and only its progress (the bytes it reads, as it reads
// them) goes out, to a ProgressSink.

#include <cstdint>
#include <string>

#include "engine/records.h"
#include "sys/sys.h"

// Told of the bytes a reader reads as it reads them, so that the progress line moves during
// the reading of a large file. Called from the reading task.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // `size` more bytes of the file at `path` were read to decide about it.
  virtual void bytesRead(int64_t size, const std::string& path) = 0;
};

// What a comparison of a file's bytes with another file's bytes found.
enum class Comparison {
  none,         // not compared (yet)
  equal,        // the same bytes, both read to their ends in the versions they were opened in
  different,    // other bytes
  readFailed,   // reading this file failed: `err` holds the line to print
  changed,      // this file changed while it was read; it is open still
  unavailable,  // the other file is gone, changed, of another size, or is this very file
};

// One file of a directory command, seen by one reader from its first step to its last.
// Every failure leaves `err` set to the line to print ("Error while opening " + path + ...).
class FileReader {
 public:
  virtual ~FileReader() = default;

  // A status query of the file at its visit, without following a link.
  virtual bool status(FileInfo& info, std::string& err) = 0;
  // The files cache's digest for the file in status `info` (of the open file where it is
  // open). False where the cache has none that matches.
  virtual bool cached(const FileInfo& info, Digest& digest) = 0;
  // Opens the file without following a link and without waiting, and takes the status of
  // what was opened, which must be a regular file. `lookedAt` is the time just before: see
  // settled in engine/freshness.h.
  virtual bool open(FileInfo& info, Timestamp& lookedAt, std::string& err) = 0;
  // The status of the open file now.
  virtual bool statusOfOpen(FileInfo& info, std::string& err) = 0;
  // The hash of the open file's head (engine/read/head_hash.h).
  virtual bool readHead(uint64_t& head, std::string& err) = 0;
  // Compares the open file (in version `self` when opened) with the file at `other`, which
  // must be a regular file of the same size and not this very file, in version `expected`
  // where that is given; sets `otherAs` to the other file's version as it was read.
  virtual Comparison compare(const FileVersion& self, const char* other,
                             const FileVersion* expected, FileVersion& otherAs,
                             std::string& err) = 0;
  // Reads the open file from its start to its end, with its SHA-256 digest where
  // `withDigest`; `size` is what was read.
  virtual bool hash(bool withDigest, Digest& digest, int64_t& size, std::string& err) = 0;
  // The open file, for a record of it that needs to look at its file system (-1: none).
  virtual int descriptor() const = 0;
};
