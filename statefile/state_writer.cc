#include "statefile/state_writer.h"

#include <cerrno>
#include <filesystem>
#include <optional>

#include "statefile/format.h"
#include "sys/at.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {

// Lines are handed to the system in pieces of about this size.
constexpr size_t flushAt = size_t{1} << 20;

constexpr char failedToSave[] = "Failed to save known files. ";

// Where and how a save writes.
struct Destination {
  std::string path;                 // the file to replace: `name`, or where its link points
  std::optional<uint32_t> oldMode;  // the permissions of the file being replaced
  bool inPlace = false;             // not a regular file: write into it directly
};

// Where the chain of symbolic links that starts at `path` ends, also when nothing is there
// yet: the file that opening `path` for writing would reach. `path` itself when it is no
// link.
std::string linkDestination(const std::string& path) {
  std::filesystem::path at = path;
  for (int hops = 0; hops < 40; ++hops) {  // a loop of links fails later, in the status query
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) break;
    const std::filesystem::path target = std::filesystem::read_symlink(at, ec);
    if (ec) break;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  return at.string();
}

// The directory part of `path` as given, not cleaned: after a link, ".." is not lexical.
std::string directoryOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool chooseDestination(const std::string& name, Destination& out, std::string& err) {
  // A symbolic link stays a link, also a dangling one: the file it leads to is written.
  out.path = linkDestination(name);
  FileInfo info;
  std::string sysErr;
  if (!statPath(name, info, sysErr)) {
    if (errno == ENOENT) return true;  // a new file
    err = sysErrorText("open", name, errno);
    return false;
  }
  if (info.isDirectory()) {
    err = sysErrorText("open", name, EISDIR);
    return false;
  }
  if (!info.isRegular()) {
    out.inPlace = true;
    return true;
  }
  // A file we may not write to is not ours to replace either.
  int fd = -1;
  if (!openForWriting(name, fd, err)) return false;
  closeFd(fd);
  out.oldMode = info.permissions();
  return true;
}

bool syncDirectoryOf(const std::string& path, std::string& err) {
  const std::string dir = directoryOf(path);
  ScopedFd fd;
  return openDirectoryFollowingLinks(dir, fd.out(), err) && syncDirectory(fd.get(), dir, err);
}

bool writeLines(int fd, const std::string& name, const SeenTable& seen, std::shared_mutex& seenLock,
                std::string& err) {
  std::string buffer;
  buffer.reserve(flushAt + 8192);
  std::shared_lock guard(seenLock);
  for (const auto& [digest, entry] : seen) {
    appendStateLine(buffer, entry.file);
    if (buffer.size() < flushAt) continue;
    if (!writeAll(fd, name, buffer.data(), buffer.size(), err)) return false;
    buffer.clear();
  }
  return writeAll(fd, name, buffer.data(), buffer.size(), err);
}

bool replaceFile(const Destination& dest, const std::string& name, const SeenTable& seen,
                 std::shared_mutex& seenLock, std::string& err) {
  int fd = -1;
  ScopedTemporary temp;
  std::string sysErr;
  // A name of its own, not `name` + a suffix, which could pass the longest name allowed.
  // Never more readable than the file it replaces, not even while it is being written.
  const uint32_t mode = dest.oldMode ? *dest.oldMode & 0666 : 0666;
  if (!createTemporary(directoryOf(dest.path) + "/.twinsel-save-", mode, fd, temp.path,
                       sysErr)) {
    err = sysErrorText("open", name, errno);
    return false;
  }
  bool ok = writeLines(fd, name, seen, seenLock, sysErr) &&
            (!dest.oldMode || changeModeFd(fd, name, *dest.oldMode, sysErr)) &&
            syncFd(fd, name, sysErr);
  closeFd(fd);
  if (ok && !renamePath(temp.path, dest.path, sysErr)) {
    sysErr = sysErrorText("rename", name, errno);
    ok = false;
  }
  if (!ok) {
    err = failedToSave + sysErr;
    return false;
  }
  temp.placed = true;
  // The new name lasts only once the directory that holds it is on the disk. The old file is
  // gone already, so a failure here is no failed save: "Failed to save" always means that the
  // old file stays.
  if (!syncDirectoryOf(dest.path, sysErr)) {
    err = "Saved known files to " + name + ", but the new file may not be on the disk yet: " +
          sysErr;
    return false;
  }
  return true;
}

bool writeInPlace(const std::string& name, const SeenTable& seen, std::shared_mutex& seenLock,
                  std::string& err) {
  int fd = -1;
  if (!openForWriting(name, fd, err)) return false;
  std::string sysErr;
  const bool ok = writeLines(fd, name, seen, seenLock, sysErr);
  closeFd(fd);
  if (!ok) err = failedToSave + sysErr;
  return ok;
}

}  // namespace

bool writeStateFile(const std::string& name, const SeenTable& seen, std::shared_mutex& seenLock,
                    std::string& err) {
  Destination dest;
  if (!chooseDestination(name, dest, err)) return false;
  if (dest.inPlace) return writeInPlace(name, seen, seenLock, err);
  return replaceFile(dest, name, seen, seenLock, err);
}
