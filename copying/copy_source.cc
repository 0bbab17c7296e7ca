#include "copying/copy_source.h"

#include <memory>
#include <vector>

#include "engine/paths.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"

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

}  // namespace

bool openSource(const std::string& absRoot, const std::string& absFile, const FileIdentity& readAs,
                int& fd, FileInfo& info, std::string& err) {
  const std::vector<std::string> names = namesBelow(absRoot, absFile);
  ScopedFd opened;
  if (names.empty()) {
    if (!openNoFollowNonBlocking(absFile, opened.out(), info, err)) return false;
  } else {
    ScopedFd dir;
    if (!openDirectoryPath(absRoot, dir.out(), err)) return false;
    std::string shown = absRoot == "/" ? "" : absRoot;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
      shown += "/" + names[i];
      ScopedFd next;
      if (!openDirectoryAt(dir.get(), names[i], shown, next.out(), err)) return false;
      dir = std::move(next);
    }
    if (!openNoFollowNonBlockingAt(dir.get(), names.back().c_str(), absFile, opened.out(), info,
                                   err)) {
      return false;
    }
  }
  if (!info.isRegular()) {
    err = absFile + " is not a regular file";
    return false;
  }
  // The same inode with the same change time has the bytes that were hashed: every write
  // since would have changed the time.
  if (!(FileIdentity::of(info) == readAs)) {
    err = absFile + " changed after it was hashed";
    return false;
  }
  fd = opened.release();
  return true;
}

bool digestOfFile(int fd, const std::string& path, Digest& digest, std::string& err) {
  const std::unique_ptr<char[]> buffer(new char[chunkSize]);
  ContentDigest content;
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
  ContentDigest content;
  for (;;) {
    size_t got = 0;
    if (!readSome(in, inPath, buffer.get(), chunkSize, got, err)) return false;
    if (got == 0) break;
    content.add(buffer.get(), got);
    if (!writeAll(out, outPath, buffer.get(), got, err)) return false;
  }
  digest = content.finish();
  return true;
}
