/*
 * Implements the directory-relative operations on Linux, retrying each open while a signal
 * interrupts it. A directory that may be searched but not read is held as an O_PATH descriptor, so
 * the calls that refuse one reopen the same directory through "." for reading, and times and modes
 * fall back to its /proc/self/fd path. Errors go through fail() or sysErrorText, keeping errno as
 * the failing call left it. FileSystemsToFlush keeps one directory per device and syncs each file
 * system once in flush().
 */
#include "sys/at.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "sys/errors.h"
#include "sys/scoped.h"

namespace {

using sys_detail::fail;
using sys_detail::toTimespec;

// Directories are opened for reading, so that their times and modes can be set through the
// descriptor; one that may be searched but not read is held as an O_PATH descriptor instead,
// which reaches names just as a path lookup does.
constexpr int readFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int pathFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

int openRetrying(int dirFd, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirFd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Only EACCES, a directory that may be searched but not listed, gets the O_PATH retry; a missing
// name or a non-directory fails with its own errno.
int openDirectoryRetrying(int dirFd, const char* name, int extraFlags) {
  const int fd = openRetrying(dirFd, name, readFlags | extraFlags);
  if (fd >= 0 || errno != EACCES) return fd;
  return openRetrying(dirFd, name, pathFlags | extraFlags);
}

// The path under which the kernel names the very directory behind `dirFd`, for the calls
// that cannot take an O_PATH descriptor when the directory cannot be opened for reading.
std::string procPath(int dirFd) { return "/proc/self/fd/" + std::to_string(dirFd); }

// `dirFd` opened again for reading, or -1 with errno set: the directory itself, whatever
// has happened to its name since.
int reopenForReading(int dirFd) { return openRetrying(dirFd, ".", readFlags); }

}  // namespace

// Removes the file only when a name was recorded and it was not placed; the error is discarded, as
// a destructor cannot report it.
ScopedTemporary::~ScopedTemporary() {
  std::string ignored;
  if (!path.empty() && !placed) removeFileAt(dirFd, path, path, ignored);
}

bool openDirectoryFollowingLinks(const std::string& path, int& fd, std::string& err) {
  fd = openDirectoryRetrying(AT_FDCWD, path.c_str(), 0);
  if (fd < 0) return fail(err, "open", path);
  return true;
}

bool openDirectoryAt(int dirFd, const std::string& name, const std::string& shown, int& fd,
                     std::string& err) {
  fd = openDirectoryRetrying(dirFd, name.c_str(), O_NOFOLLOW);
  if (fd >= 0) return true;
  // With O_NOFOLLOW a link fails as ELOOP or ENOTDIR; fstatat confirms it is a link before the
  // text is rewritten, and errno is restored because fstatat may change it.
  const int saved = errno;
  struct stat st;
  if ((saved == ELOOP || saved == ENOTDIR) &&
      ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    err = shown + " is a symbolic link";
    errno = ELOOP;
    return false;
  }
  errno = saved;
  return fail(err, "open", shown);
}

bool makeDirectoryAt(int dirFd, const std::string& name, uint32_t mode, const std::string& shown,
                     std::string& err) {
  // EEXIST counts as success without looking at what the existing entry is.
  if (::mkdirat(dirFd, name.c_str(), static_cast<mode_t>(mode)) == 0 || errno == EEXIST) {
    return true;
  }
  return fail(err, "mkdir", shown);
}

bool renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir,
                       const std::string& toName, const std::string& fromShown,
                       const std::string& toShown, std::string& err) {
  if (::syscall(SYS_renameat2, fromDir, fromName.c_str(), toDir, toName.c_str(),
                RENAME_NOREPLACE) == 0) {
    return true;
  }
  int saved = errno;
  // EINVAL or ENOSYS means RENAME_NOREPLACE is not supported; an entry found at the target becomes
  // EEXIST, and any other errno passes through unchanged.
  if (saved == EINVAL || saved == ENOSYS) {
    // The file system cannot rename without replacing: look first, then rename.
    struct stat st;
    if (::fstatat(toDir, toName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      saved = EEXIST;
    } else if (::renameat(fromDir, fromName.c_str(), toDir, toName.c_str()) == 0) {
      return true;
    } else {
      saved = errno;
    }
  }
  err = sysErrorText("rename", fromShown, toShown, saved);
  errno = saved;
  return false;
}

bool removeDirectoryAt(int dirFd, const std::string& name, const std::string& shown,
                       std::string& err) {
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0) return fail(err, "rmdir", shown);
  return true;
}

bool removeFileAt(int dirFd, const std::string& name, const std::string& shown,
                  std::string& err) {
  if (::unlinkat(dirFd, name.c_str(), 0) != 0) return fail(err, "unlink", shown);
  return true;
}

bool createTemporaryAt(int dirFd, const std::string& prefix, const std::string& shownDir,
                       uint32_t mode, int& fd, std::string& name, std::string& err) {
  return createWithFreshName(prefix, name, [&](const std::string& tried) {
    // O_CREAT|O_EXCL|O_NOFOLLOW make an existing file or link at the tried name fail instead of
    // being reused; the lambda returns false with `err` set on failure.
    fd = openRetrying(dirFd, tried.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      static_cast<mode_t>(mode));
    return fd >= 0 || fail(err, "open", shownDir + "/" + tried);
  });
}

bool setDirectoryModTime(int dirFd, const std::string& shown, Timestamp modTime,
                         std::string& err) {
  timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_NOW sets the access time to now and makes tv_sec ignored; the second entry is the
  // modification time.
  times[0].tv_nsec = UTIME_NOW;
  times[1] = toTimespec(modTime);
  int rc = ::futimens(dirFd, times);
  if (rc != 0 && errno == EBADF) {  // an O_PATH descriptor
    // A readable reopen is tried first; failing that, utimensat follows the /proc/self/fd link to
    // the directory itself.
    const ScopedFd readable(reopenForReading(dirFd));
    rc = readable.get() >= 0 ? ::futimens(readable.get(), times)
                             : ::utimensat(AT_FDCWD, procPath(dirFd).c_str(), times, 0);
  }
  if (rc != 0) return fail(err, "utimensat", shown);
  return true;
}

bool changeDirectoryMode(int dirFd, const std::string& shown, uint32_t mode, std::string& err) {
  // Keeps the permission, set-user-ID, set-group-ID and sticky bits and drops the type: 040755
  // becomes 0755.
  const mode_t bits = static_cast<mode_t>(mode & 07777);
  int rc = ::fchmod(dirFd, bits);
  if (rc != 0 && errno == EBADF) {  // an O_PATH descriptor
    const ScopedFd readable(reopenForReading(dirFd));
    rc = readable.get() >= 0 ? ::fchmod(readable.get(), bits)
                             : ::chmod(procPath(dirFd).c_str(), bits);
  }
  if (rc != 0) return fail(err, "chmod", shown);
  return true;
}

// Offset 0 with length 0 covers the file from its start to its end.
void startWriteback(int fd) { ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

bool syncFileSystem(int fd, const std::string& shown, std::string& err) {
  // A descriptor opened for reading is needed because an O_PATH one is refused; a failed reopen is
  // reported under the op of the call it was for.
  const ScopedFd readable(reopenForReading(fd));
  if (readable.get() < 0) return fail(err, "syncfs", shown);
  if (::syncfs(readable.get()) != 0) return fail(err, "syncfs", shown);
  return true;
}

bool syncDirectory(int dirFd, const std::string& shown, std::string& err) {
  const ScopedFd readable(reopenForReading(dirFd));
  if (readable.get() < 0) return fail(err, "fsync", shown);
  int rc;
  do {
    rc = ::fsync(readable.get());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(err, "fsync", shown);
  return true;
}

void FileSystemsToFlush::note(ScopedFd dir, const std::string& shown) {
  FileInfo info;
  std::string err;
  // A negative descriptor, one that cannot be stated, or one on a device already kept is dropped,
  // and its ScopedFd closes it on return.
  if (dir.get() < 0 || !statFd(dir.get(), shown, info, err)) return;
  for (const Kept& k : kept_) {
    if (k.device == info.device) return;
  }
  kept_.push_back({info.device, std::move(dir), shown});
}

bool FileSystemsToFlush::flush(std::string& err) {
  bool ok = true;
  // Every file system is synced even after a failure; `err` keeps only the first failure's text.
  for (const Kept& k : kept_) {
    std::string one;
    if (!syncFileSystem(k.dir.get(), k.shown, one) && ok) {
      err = one;
      ok = false;
    }
  }
  // Clearing closes each kept descriptor through its ScopedFd, whether or not the flush succeeded.
  kept_.clear();
  return ok;
}
