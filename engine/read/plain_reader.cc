#include "engine/read/plain_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/cache/cache_session.h"
#include "engine/freshness.h"
#include "engine/read/head_hash.h"
#include "sys/sys.h"

namespace {

// Reads exactly `want` bytes of `fd` at `offset`, or tells that the file ended before.
bool readExactlyAt(int fd, const std::string& path, uint8_t* into, size_t want, int64_t offset,
                   bool& complete, std::string& err) {
  size_t got = 0;
  if (!readFullAt(fd, path, into, want, offset, got, err)) return false;
  complete = got == want;
  return true;
}

// Whether a read of one byte at `offset`, where the file should end, finds one.
bool goesOnAt(int fd, const std::string& path, int64_t offset, uint8_t* scratch) {
  size_t got = 0;
  std::string err;
  return !readFullAt(fd, path, scratch, 1, offset, got, err) || got != 0;
}

std::string readingLine(const std::string& path, const std::string& err) {
  return "Error while reading " + path + ": " + err;
}

}  // namespace

bool PlainReader::status(FileInfo& info, std::string& err) {
  return lstatAt(dirFd_, name_, path_, info, err);
}

bool PlainReader::cached(const FileInfo& info, Digest& digest) {
  return cache_ != nullptr && cachePath_ != nullptr &&
         cache_->find(*cachePath_, info, fd_.get(), digest);
}

bool PlainReader::open(FileInfo& info, Timestamp& lookedAt, std::string& err) {
  // Before any status is taken: see settled.
  lookedAt = wallClockNow();
  if (!openNoFollowNonBlockingAt(dirFd_, name_, path_, fd_.out(), info, err)) {
    err = "Error while opening " + path_ + ": " + err;
    return false;
  }
  if (info.isDirectory()) {
    // What reading it would have said.
    err = readingLine(path_, sysErrorText("read", path_, EISDIR));
    return false;
  }
  if (!info.isRegular()) {
    err = "Error while opening " + path_ + ": open " + path_ + ": not a regular file";
    return false;
  }
  size_ = info.size;
  return true;
}

bool PlainReader::statusOfOpen(FileInfo& info, std::string& err) {
  if (!statFd(fd_.get(), path_, info, err)) {
    err = readingLine(path_, err);
    return false;
  }
  size_ = info.size;
  return true;
}

bool PlainReader::readHead(uint64_t& head, std::string& err) {
  const size_t want = static_cast<size_t>(std::min<int64_t>(size_, headSize));
  size_t got = 0;
  if (!readFullAt(fd_.get(), path_, scratch_.buffer(), want, 0, got, err)) {
    err = readingLine(path_, err);
    return false;
  }
  head = headHash(scratch_.buffer(), got);
  return true;
}

// Both files are read to exactly their size and one byte more is asked for; each must be in
// the version in which it was opened once read, so that a file that grows, shrinks or is
// written during the comparison is never taken for equal. A hard link of this file, or this
// very file met by another command, proves nothing.
Comparison PlainReader::compare(const FileVersion& self, const char* otherPath,
                                const FileVersion* expected, FileVersion& otherAs,
                                std::string& err) {
  const int fd = fd_.get();
  ScopedFd other;
  FileInfo otherInfo;
  std::string otherErr;
  if (!openNoFollowNonBlocking(otherPath, other.out(), otherInfo, otherErr)) {
    return Comparison::unavailable;
  }
  otherAs = FileVersion::of(otherInfo);
  if (!otherInfo.isRegular() || otherInfo.size != self.size || otherAs.sameFile(self)) {
    return Comparison::unavailable;
  }
  if (expected != nullptr && !stillAsRead(*expected, otherInfo)) return Comparison::unavailable;
  constexpr size_t half = readChunkSize / 2;
  uint8_t* mine = scratch_.buffer();
  uint8_t* theirs = scratch_.buffer() + half;
  const int64_t size = self.size;
  for (int64_t offset = 0; offset < size;) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(half, size - offset));
    bool whole = false, otherWhole = false;
    if (!readExactlyAt(fd, path_, mine, want, offset, whole, err)) {
      err = readingLine(path_, err);
      return Comparison::readFailed;
    }
    if (!whole) return Comparison::changed;
    if (!readExactlyAt(other.get(), otherPath, theirs, want, offset, otherWhole, otherErr) ||
        !otherWhole) {
      return Comparison::unavailable;
    }
    progress_.bytesRead(static_cast<int64_t>(want), path_);
    if (std::memcmp(mine, theirs, want) != 0) return Comparison::different;
    offset += static_cast<int64_t>(want);
  }
  // A size of 0 is no proof of emptiness (files of the proc file system report it), and a
  // file may have grown since its status was taken: the byte after the end must not exist.
  if (goesOnAt(fd, path_, size, mine)) return Comparison::changed;
  if (goesOnAt(other.get(), otherPath, size, theirs)) return Comparison::unavailable;
  FileInfo now;
  if (!statFd(fd, path_, now, otherErr) || !stillAsRead(self, now)) return Comparison::changed;
  if (!statFd(other.get(), otherPath, now, otherErr) || !stillAsRead(otherAs, now)) {
    return Comparison::unavailable;
  }
  return Comparison::equal;
}

bool PlainReader::hash(bool withDigest, Digest& digest, int64_t& size, std::string& err) {
  const int fd = fd_.get();
  Sha256& sha256 = scratch_.sha256();
  if (withDigest) sha256.restart();
  bool first = true;
  size = 0;
  for (;;) {
    size_t got = 0;
    if (!readSome(fd, path_, scratch_.buffer(), readChunkSize, got, err)) {
      err = readingLine(path_, err);
      return false;
    }
    if (got == 0) break;
    size += static_cast<int64_t>(got);
    // Only a file longer than one chunk gains from read-ahead; small ones skip the call.
    if (first && got == readChunkSize) adviseSequential(fd);
    first = false;
    progress_.bytesRead(static_cast<int64_t>(got), path_);
    if (withDigest) sha256.add(scratch_.buffer(), got);
    // A read that came short exactly where the file's status puts its end has met the end:
    // no further read is spent to be told so.
    if (got < readChunkSize && size == size_) break;
  }
  if (withDigest) digest = sha256.finish();
  return true;
}
