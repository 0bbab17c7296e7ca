#include "copying/copy_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/freshness.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"
#include "tree/paths.h"

namespace {

constexpr size_t chunkSize = size_t{1} << 20;

// The names below `absRoot` that lead to `absFile`, in order; empty when the file is its own
// root.
std::vector<std::string> namesBelow(const std::string& absRoot, const std::string& absFile) {
  std::vector<std::string> names;
  size_t at = absRoot.size();
  while (at < absFile.size()) {
    if (absFile[at] == '/') {
      ++at;
      continue;
    }
    const size_t end = std::min(absFile.find('/', at), absFile.size());
    names.push_back(absFile.substr(at, end - at));
    at = end;
  }
  return names;
}

// Adds `count` zero bytes to `content`, through `buffer` (chunkSize bytes), which it clears.
void addZeros(Sha256& content, char* buffer, int64_t count) {
  if (count <= 0) return;
  std::memset(buffer, 0, chunkSize);
  for (; count > 0; count -= static_cast<int64_t>(chunkSize)) {
    content.add(buffer, static_cast<size_t>(std::min<int64_t>(count, chunkSize)));
  }
}

// Copies the bytes of `in` from offset `begin` up to `end` to the offsets of `out` that are
// `shift` lower, hashing them; `at` ends past the last byte read, short of `end` where the
// file ended sooner.
bool copyRange(int in, const std::string& inPath, int out, const std::string& outPath,
               int64_t begin, int64_t end, int64_t shift, char* buffer, Sha256& content,
               int64_t& at, std::string& err) {
  for (at = begin; at < end;) {
    size_t got = 0;
    const size_t want = static_cast<size_t>(std::min<int64_t>(end - at, chunkSize));
    if (!readFullAt(in, inPath, buffer, want, at, got, err)) return false;
    if (got == 0) return true;
    content.add(buffer, got);
    if (!writeAllAt(out, outPath, buffer, got, at - shift, err)) return false;
    at += static_cast<int64_t>(got);
  }
  return true;
}

// The copy of every byte of `in` from offset `from` on, read in turn, where the file system
// cannot tell holes from data.
bool copyPlainly(int in, const std::string& inPath, int64_t from, int out,
                 const std::string& outPath, char* buffer, Digest& digest, std::string& err) {
  Sha256 content;
  for (int64_t at = from;;) {
    size_t got = 0;
    if (!readFullAt(in, inPath, buffer, chunkSize, at, got, err)) return false;
    if (got == 0) break;
    content.add(buffer, got);
    if (!writeAll(out, outPath, buffer, got, err)) return false;
    at += static_cast<int64_t>(got);
  }
  digest = content.finish();
  return true;
}

// Opens `absFile` from `absRoot` as openSource does, without looking at what it opened.
// errno tells why it failed.
bool openChainTo(const std::string& absRoot, const std::string& absFile, int& fd, FileInfo& info,
                 std::string& err) {
  const std::vector<std::string> names = namesBelow(absRoot, absFile);
  if (names.empty()) return openNoFollowNonBlocking(absFile, fd, info, err);
  ScopedFd dir;
  if (!openDirectoryFollowingLinks(absRoot, dir.out(), err)) return false;
  std::string shown = absRoot == "/" ? "" : absRoot;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    shown += "/" + names[i];
    ScopedFd next;
    if (!openDirectoryAt(dir.get(), names[i], shown, next.out(), err)) return false;
    dir = std::move(next);
  }
  return openNoFollowNonBlockingAt(dir.get(), names.back().c_str(), absFile, fd, info, err);
}

}  // namespace

bool openSource(const std::string& absRoot, const std::string& absFile, const FileVersion& readAs,
                int& fd, FileInfo& info, bool& vanished, std::string& err) {
  vanished = false;
  ScopedFd opened;
  if (!openChainTo(absRoot, absFile, opened.out(), info, err)) {
    // Gone since the walk (a temporary file, a directory removed with it): no failure of
    // the copy. A link or a file in place of a directory is something else.
    vanished = errno == ENOENT;
    return false;
  }
  if (!info.isRegular()) {
    err = absFile + " is not a regular file";
    return false;
  }
  // The same inode with the same change time has the bytes that were hashed: every write
  // since would have changed the time.
  if (!stillAsRead(readAs, info)) {
    err = absFile + " changed after it was hashed";
    return false;
  }
  fd = opened.release();
  return true;
}

bool digestOfFile(int fd, const std::string& path, Digest& digest, std::string& err) {
  const std::unique_ptr<char[]> buffer(new char[chunkSize]);
  Sha256 content;
  for (int64_t offset = 0;;) {
    size_t got = 0;
    if (!readFullAt(fd, path, buffer.get(), chunkSize, offset, got, err)) return false;
    content.add(buffer.get(), got);
    if (got < chunkSize) break;
    offset += static_cast<int64_t>(got);
  }
  digest = content.finish();
  return true;
}

bool copyWithDigest(int in, const std::string& inPath, int out, const std::string& outPath,
                    Digest& digest, std::string& err) {
  const std::unique_ptr<char[]> buffer(new char[chunkSize]);
  Sha256 content;
  int64_t from = 0, end = 0;
  if (!seekFd(in, inPath, 0, SeekFrom::current, from, err) ||
      !seekFd(in, inPath, 0, SeekFrom::end, end, err)) {
    return false;
  }
  // Data and holes in turn: the data is copied at its own offset, a hole is skipped in
  // the copy and hashed as the zeros it reads as.
  for (int64_t at = from; at < end;) {
    int64_t data = 0;
    if (!seekFd(in, inPath, at, SeekFrom::data, data, err)) {
      // A file system that cannot tell holes; ENXIO: nothing but a hole up to the end.
      if (errno == EINVAL && at == from) {
        return copyPlainly(in, inPath, from, out, outPath, buffer.get(), digest, err);
      }
      if (errno != ENXIO) return false;
      data = end;
    }
    data = std::min(data, end);
    addZeros(content, buffer.get(), data - at);
    if (data == end) break;
    int64_t hole = 0;
    if (!seekFd(in, inPath, data, SeekFrom::hole, hole, err)) return false;
    hole = std::min(hole, end);
    if (!copyRange(in, inPath, out, outPath, data, hole, from, buffer.get(), content, at, err)) {
      return false;
    }
    // A file cut short while it was read ends the copy here; its status tells the caller.
    if (at < hole) break;
  }
  // The end is read too, as for a file of no bytes at all: a read there finds nothing more,
  // or the file grew, which the status check afterwards refuses like any change.
  size_t more = 0;
  if (!readFullAt(in, inPath, buffer.get(), 1, end, more, err)) return false;
  // A copy that ends in a hole gets its length.
  if (!truncateFd(out, outPath, std::max(from, end) - from, err)) return false;
  digest = content.finish();
  return true;
}
