#pragma once
// Reading one file of a directory command with plain system calls, for the steps of its
// resolving (engine/read/file_reader.h): opened once, read in chunks into a worker's own
// buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/read/file_reader.h"
#include "engine/records.h"
#include "engine/sha256.h"
#include "sys/scoped.h"

class CacheSession;

// The size of a worker's read buffer, and so of the largest chunk read at once.
inline constexpr size_t readChunkSize = size_t{1} << 20;

// What one reading task owns for its whole life and reuses for every file: the read buffer
// and the digest computation. Not shared between tasks.
class ReadScratch {
 public:
  ReadScratch() : buffer_(new uint8_t[readChunkSize]) {}  // not zeroed: touched when read
  uint8_t* buffer() { return buffer_.get(); }
  Sha256& sha256() { return sha256_; }

 private:
  std::unique_ptr<uint8_t[]> buffer_;
  Sha256 sha256_;
};

// The entry `name` of the open directory `dirFd` (currentDirectoryFd: `name` is a path),
// whose path as the walk formed it is `path`; lines and progress name `path`. Nothing waits
// and no link is followed: what is at `path` is opened without blocking and must be a
// regular file, so that a named pipe put in place of a file after the walk is turned away
// at once, and a special file that passes for a regular one fails its first read instead of
// waiting for data. The files cache `cache` (may be null) is asked under `cachePath`.
// Never raises a fatal error.
class PlainReader : public FileReader {
 public:
  PlainReader(int dirFd, const char* name, const std::string& path, ReadScratch& scratch,
              ProgressSink& progress, CacheSession* cache = nullptr,
              const std::string* cachePath = nullptr)
      : dirFd_(dirFd),
        name_(name),
        path_(path),
        scratch_(scratch),
        progress_(progress),
        cache_(cache),
        cachePath_(cachePath) {}

  bool status(FileInfo& info, std::string& err) override;
  bool cached(const FileInfo& info, Digest& digest) override;
  bool open(FileInfo& info, Timestamp& lookedAt, std::string& err) override;
  bool statusOfOpen(FileInfo& info, std::string& err) override;
  bool readHead(uint64_t& head, std::string& err) override;
  Comparison compare(const FileVersion& self, const char* other, const FileVersion* expected,
                     FileVersion& otherAs, std::string& err) override;
  bool hash(bool withDigest, Digest& digest, int64_t& size, std::string& err) override;
  int descriptor() const override { return fd_.get(); }

 private:
  const int dirFd_;
  const char* const name_;
  const std::string& path_;
  ReadScratch& scratch_;
  ProgressSink& progress_;
  CacheSession* const cache_;
  const std::string* const cachePath_;
  ScopedFd fd_;
  int64_t size_ = 0;  // the open file's size, as its last status gave it
};
