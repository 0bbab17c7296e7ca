/*
 * Wraps Linux system calls for file status, directory listing, opening, reading, writing, copying,
 * renaming and process queries. Each returns true on success; on failure it goes through fail,
 * returning false with an "op path: description" text and errno left at the failing call's value.
 * Most calls that can be interrupted are retried in a loop while errno is EINTR. Descriptors are
 * handed to the caller, who closes them with closeFd or closeFdChecked, while the listing helpers
 * close what they opened themselves. creationMask and reserveStandardStreams touch process-wide
 * state and are meant to run before other tasks create files.
 */
#include "sys/sys.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "sys/errors.h"

namespace sys_detail {

// Saves errno before building the text, since formatting and allocating may change it, and
// restores it so the caller sees the failing call's error. Returning false lets callers write
// return fail(...).
bool fail(std::string& err, std::string_view op, std::string_view path) {
  const int saved = errno;
  err = sysErrorText(op, path, saved);
  errno = saved;
  return false;
}

// Copies the seconds and nanoseconds of a Timestamp into the timespec that the time-setting calls
// take.
timespec toTimespec(Timestamp t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.sec);
  ts.tv_nsec = static_cast<long>(t.nsec);
  return ts;
}

}  // namespace sys_detail

using sys_detail::fail;
using sys_detail::toTimespec;

std::string sysErrorText(std::string_view op, std::string_view path, int errnum) {
  char buffer[256];
  // Uses the pointer strerror_r returns, which in this form may be a static string rather than
  // buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  std::string out(op);
  out += ' ';
  out += path;
  out += ": ";
  // Lower-cases only ASCII capitals, so "No such file or directory" becomes "no such file or
  // directory".
  for (const char* p = text; *p != '\0'; ++p) {
    const char c = *p;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string sysErrorText(std::string_view op, std::string_view from, std::string_view to,
                         int errnum) {
  // Joins both paths with a space so the text reads "rename /a /b: file exists".
  std::string both(from);
  both += ' ';
  both += to;
  return sysErrorText(op, both, errnum);
}

// Modification and change times keep their nanoseconds from st_mtim and st_ctim.
FileInfo fileInfoOf(const struct stat& st) {
  FileInfo info;
  info.mode = st.st_mode;
  info.modTime = Timestamp{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  info.changeTime = Timestamp{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  info.size = st.st_size;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.owner = st.st_uid;
  info.group = st.st_gid;
  return info;
}

bool FileInfo::isDirectory() const { return S_ISDIR(mode); }
bool FileInfo::isRegular() const { return S_ISREG(mode); }
bool FileInfo::isSymlink() const { return S_ISLNK(mode); }

bool lstatPath(const std::string& path, FileInfo& out, std::string& err) {
  struct stat st;
  // lstat reports a symbolic link itself rather than its target.
  if (::lstat(path.c_str(), &st) != 0) return fail(err, "lstat", path);
  out = fileInfoOf(st);
  return true;
}

bool statPath(const std::string& path, FileInfo& out, std::string& err) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(err, "stat", path);
  out = fileInfoOf(st);
  return true;
}

bool statFd(int fd, const std::string& path, FileInfo& out, std::string& err) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(err, "stat", path);
  out = fileInfoOf(st);
  return true;
}

bool readDirectoryNames(const std::string& path, std::vector<std::string>& names,
                        std::string& err) {
  int fd;
  // O_DIRECTORY makes a plain file fail with "not a directory" before any listing starts.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  // On success fdopendir takes over fd, so closedir later closes it. On failure fd is still ours
  // and is closed here with errno preserved.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    fail(err, "open", path);
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return false;
  }
  // Cleared only once the directory is open, so a failed open leaves the caller's list untouched.
  names.clear();
  for (;;) {
    // readdir returns null both at the end and on error, and clearing errno first is the only way
    // to tell them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        fail(err, "readdirent", path);
        const int saved = errno;
        ::closedir(dir);
        errno = saved;
        return false;
      }
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return true;
}

const int currentDirectoryFd = AT_FDCWD;

bool openDirectory(const std::string& path, int& fd, std::string& err) {
  do {
    // O_NOFOLLOW makes a final symbolic link fail instead of opening its target.
    fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  return true;
}

bool readDirectoryNamesFd(int fd, const std::string& path, std::vector<std::string>& names,
                          std::string& err, std::vector<bool>* regular) {
  // The records of getdents64, read straight into a buffer of our own: no stream to set up
  // and no copy of the descriptor, which stays ours.
  struct Record {
    uint64_t inode;
    int64_t offset;
    // Length of the whole record including padding; it is used to step to the next record.
    unsigned short length;
    // The DT_ type from the listing, DT_UNKNOWN where the file system does not say.
    unsigned char type;
    char name[1];
  };
  // Aligned to 8 because the kernel lays records out on 8-byte boundaries and their fields are
  // read in place.
  alignas(8) char buffer[32768];
  names.clear();
  if (regular != nullptr) regular->clear();
  for (;;) {
    // Each call fills the buffer with as many whole records as fit and continues from the
    // descriptor's position; 0 means the listing is exhausted.
    const long n = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "readdirent", path);
    }
    if (n == 0) return true;
    for (long at = 0; at < n;) {
      const Record* r = reinterpret_cast<const Record*>(buffer + at);
      // Advances before the dot check so a skipped entry still moves on; otherwise continue would
      // loop on the same record.
      at += r->length;
      const char* name = r->name;
      // Matches exactly "." and ".."; names such as ".x" or "..." are kept.
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      names.emplace_back(name);
      // regular stays index-aligned with names because both are pushed for the same entries.
      if (regular != nullptr) regular->push_back(r->type == DT_REG);
    }
  }
}

bool lstatAt(int dirFd, const char* name, const std::string& path, FileInfo& out,
             std::string& err) {
  struct stat st;
  // name is resolved relative to dirFd; path only serves the error text.
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(err, "lstat", path);
  out = fileInfoOf(st);
  return true;
}

bool openForReading(const std::string& path, int& fd, std::string& err) {
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  return true;
}

bool openNoFollowNonBlockingAt(int dirFd, const char* name, const std::string& path, int& fd,
                               FileInfo& info, std::string& err) {
  do {
    // O_NONBLOCK keeps open from waiting on a named pipe without a writer, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_NOFOLLOW fails with ELOOP on a symbolic
    // link.
    fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  struct stat st;
  // fstat on the descriptor describes exactly what was opened, not whatever the name points to by
  // now.
  if (::fstat(fd, &st) != 0) {
    fail(err, "open", path);
    // closeFd keeps the fstat errno that fail recorded; fd is set to -1 so the caller holds no
    // closed number.
    closeFd(fd);
    fd = -1;
    return false;
  }
  info = fileInfoOf(st);
  return true;
}

bool openNoFollowNonBlocking(const std::string& path, int& fd, FileInfo& info, std::string& err) {
  // AT_FDCWD makes openat resolve path like open, relative to the working directory.
  return openNoFollowNonBlockingAt(AT_FDCWD, path.c_str(), path, fd, info, err);
}

bool createExclusive(const std::string& path, uint32_t mode, int& fd, std::string& err) {
  do {
    // O_CREAT with O_EXCL fails with EEXIST if anything exists at path, and mode is reduced by the
    // umask.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  return true;
}

void closeFd(int fd) {
  // Saves and restores errno so closing after a failure does not overwrite the error the caller
  // will read.
  const int saved = errno;
  ::close(fd);
  errno = saved;
}

// Offset and length 0 apply the hint to the whole file; the result is ignored.
void adviseSequential(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

bool readSome(int fd, const std::string& path, void* buffer, size_t size, size_t& got,
              std::string& err) {
  ssize_t n;
  do {
    // A short read is returned as it is, and got 0 means end of file.
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(err, "read", path);
  got = static_cast<size_t>(n);
  return true;
}

bool readFullAt(int fd, const std::string& path, void* buffer, size_t size, int64_t offset,
                size_t& got, std::string& err) {
  got = 0;
  // pread may return fewer bytes than asked, so the loop reads at offset + got until size is
  // filled or pread returns 0. Example: size 100 at offset 50 of an 80-byte file gives got 30 and
  // still succeeds.
  while (got < size) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + got, size - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "read", path);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const std::string& path, const void* data, size_t size, std::string& err) {
  const char* p = static_cast<const char*>(data);
  // write may accept fewer bytes; p and size advance by what was taken until nothing remains.
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "write", path);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool writeAllAt(int fd, const std::string& path, const void* data, size_t size, int64_t offset,
                std::string& err) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    // pwrite leaves the file offset alone, so offset itself advances together with p.
    const ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(err, "write", path);
    }
    p += n;
    offset += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool seekFd(int fd, const std::string& path, int64_t offset, SeekFrom from, int64_t& at,
            std::string& err) {
  // Each SeekFrom value maps to one whence; SEEK_SET is only the starting value.
  int whence = SEEK_SET;
  switch (from) {
    case SeekFrom::start: whence = SEEK_SET; break;
    case SeekFrom::current: whence = SEEK_CUR; break;
    case SeekFrom::end: whence = SEEK_END; break;
    case SeekFrom::data: whence = SEEK_DATA; break;
    case SeekFrom::hole: whence = SEEK_HOLE; break;
  }
  // For data and hole, offset is where the search starts and the result is where data or a hole
  // begins.
  const off_t n = ::lseek(fd, static_cast<off_t>(offset), whence);
  if (n < 0) return fail(err, "lseek", path);
  at = static_cast<int64_t>(n);
  return true;
}

bool truncateFd(int fd, const std::string& path, int64_t size, std::string& err) {
  int rc;
  do {
    rc = ::ftruncate(fd, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(err, "ftruncate", path);
  return true;
}

bool copyContents(int in, const std::string& inPath, int out, const std::string& outPath,
                  std::vector<char>& buffer, std::string& err) {
  // In the kernel first; it refuses some pairs of file systems, which the loop below
  // handles. Only a refusal before the first byte falls back, so nothing is copied twice.
  bool kernelCopy = true;
  bool copiedAny = false;
  while (kernelCopy) {
    // Null offsets make copy_file_range use and advance the file offsets of both descriptors. Each
    // call asks for at most 1 GiB, and 0 means the source's end.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t{1} << 30, 0);
    if (n > 0) {
      copiedAny = true;
      continue;
    }
    if (n == 0) return true;
    if (errno == EINTR) continue;
    // These errors mean the kernel will not copy between these files at all. Once bytes have gone
    // through, the offsets have moved and the error is reported instead.
    if (!copiedAny && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                       errno == EOPNOTSUPP || errno == EPERM || errno == ETXTBSY)) {
      kernelCopy = false;
      break;
    }
    // EBADF etc. would be our fault; EIO, ENOSPC, EFBIG and the like are real failures,
    // and the kernel does not tell which side failed: name the target for space and size
    // errors, the source otherwise.
    if (errno == ENOSPC || errno == EFBIG || errno == EDQUOT) return fail(err, "write", outPath);
    return fail(err, "read", inPath);
  }
  // The fallback buffer grows to 1 MiB and stays with the caller for reuse; a larger one is left
  // as it is.
  if (buffer.size() < (size_t{1} << 20)) buffer.resize(size_t{1} << 20);
  for (;;) {
    size_t got = 0;
    // Reads from the current offset of in, which copy_file_range left where it was because nothing
    // was copied.
    if (!readSome(in, inPath, buffer.data(), buffer.size(), got, err)) return false;
    if (got == 0) return true;
    if (!writeAll(out, outPath, buffer.data(), got, err)) return false;
  }
}

bool syncFd(int fd, const std::string& path, std::string& err) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return fail(err, "fsync", path);
  return true;
}

bool setModTime(const std::string& path, Timestamp modTime, std::string& err) {
  timespec times[2];
  // times[0] is the access time: UTIME_NOW in tv_nsec sets it to now and makes tv_sec ignored,
  // while times[1] is the modification time.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = toTimespec(modTime);
  // Flags 0 follow a final symbolic link.
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return fail(err, "utimensat", path);
  return true;
}

bool setModTimeFd(int fd, const std::string& path, Timestamp modTime, std::string& err) {
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_NOW;
  times[1] = toTimespec(modTime);
  if (::futimens(fd, times) != 0) return fail(err, "utimensat", path);
  return true;
}

bool changeMode(const std::string& path, uint32_t mode, std::string& err) {
  // Masking with 07777 lets a full st_mode, type bits included, be passed straight from
  // FileInfo::mode.
  if (::chmod(path.c_str(), static_cast<mode_t>(mode & 07777)) != 0) {
    return fail(err, "chmod", path);
  }
  return true;
}

bool changeModeFd(int fd, const std::string& path, uint32_t mode, std::string& err) {
  if (::fchmod(fd, static_cast<mode_t>(mode & 07777)) != 0) return fail(err, "chmod", path);
  return true;
}

bool makeDirectories(const std::string& path, uint32_t mode, std::string& err) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as existing; anything else that
  // exists fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return fail(err, "mkdir", path);
  }
  // Make the parent first, then this directory; EEXIST means another task was quicker.
  const size_t slash = path.find_last_of('/');
  // For "/a/b/c" the parent is "/a/b"; for "/a" slash is 0, so the root is not made, and a path
  // without '/' has no parent to make. Recursion stops at the first ancestor that exists.
  if (slash != std::string::npos && slash > 0) {
    if (!makeDirectories(path.substr(0, slash), mode, err)) return false;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    // EEXIST is accepted only if what is there now is a directory.
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return fail(err, "mkdir", path);
  }
  return true;
}

bool removeDirectory(const std::string& path, std::string& err) {
  if (::rmdir(path.c_str()) != 0) return fail(err, "rmdir", path);
  return true;
}

bool removeFile(const std::string& path, std::string& err) {
  if (::unlink(path.c_str()) != 0) return fail(err, "unlink", path);
  return true;
}

bool renamePath(const std::string& from, const std::string& to, std::string& err) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int saved = errno;
    // Uses the two-path text directly, since fail names one path.
    err = sysErrorText("rename", from, to, saved);
    errno = saved;
    return false;
  }
  return true;
}

bool renameNoReplace(const std::string& from, const std::string& to, std::string& err) {
  // RENAME_NOREPLACE makes the kernel refuse with EEXIST in one step when to exists.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EINVAL (the file system lacks the flag) and ENOSYS (no such call) fall back; any other error
  // is final.
  if (errno != EINVAL && errno != ENOSYS) {
    const int saved = errno;
    err = sysErrorText("rename", from, to, saved);
    errno = saved;
    return false;
  }
  // The file system cannot rename without replacing: look first, then rename.
  struct stat st;
  // lstat, so that a symbolic link at to, even a dangling one, counts as existing.
  if (::lstat(to.c_str(), &st) == 0) {
    err = sysErrorText("rename", from, to, EEXIST);
    errno = EEXIST;
    return false;
  }
  return renamePath(from, to, err);
}

bool realPath(const std::string& path, std::string& out) {
  // With a null buffer realpath allocates the result with malloc, which is freed after copying. On
  // failure err is not set and errno comes from realpath.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  out.assign(real);
  std::free(real);
  return true;
}

bool currentDirectory(std::string& out, std::string& err) {
  // Starts at 4096 bytes and doubles on ERANGE (8192, 16384, ...) until the path fits; other
  // errors fail.
  std::vector<char> buffer(4096);
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      out.assign(buffer.data());
      return true;
    }
    if (errno != ERANGE) return fail(err, "getcwd", ".");
    buffer.resize(buffer.size() * 2);
  }
}

uint32_t creationMask() {
  // umask can only be read by setting it; put it straight back. Called before any task
  // creates files, or the brief change could reach one.
  static const uint32_t mask = [] {
    const mode_t old = ::umask(0);
    ::umask(old);
    return static_cast<uint32_t>(old);
  }();
  return mask;
}

bool runningAsRoot() { return geteuid() == 0; }

int64_t processId() { return getpid(); }

bool processExists(int64_t pid) {
  // Signal 0 only checks whether pid can be signalled; EPERM means the process exists but may not
  // be signalled by this one. A pid of 0 or less would address process groups, so it is refused.
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string bootId() {
  std::string id;
  // A single read of up to 64 bytes whose trailing newlines are stripped; any failure gives an
  // empty string.
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return id;
  char buffer[64];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  close(fd);
  if (got > 0) id.assign(buffer, static_cast<size_t>(got));
  while (!id.empty() && id.back() == '\n') id.pop_back();
  return id;
}

Timestamp wallClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Timestamp{ts.tv_sec, ts.tv_nsec};
}

void writeStdout(std::string_view text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    // Loops over partial writes like writeAll, but drops the rest on any error other than EINTR.
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output that cannot be written is ignored
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void ignoreFatalSignals() {
  // With these ignored, write fails with EPIPE or EFBIG instead of the signal ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

bool createWithFreshName(const std::string& prefix, std::string& name,
                         const std::function<bool(const std::string&)>& create) {
  // 62 characters; sizeof letters - 1 leaves out the terminating NUL.
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, seeded once from random_device, so threads draw names without
  // sharing state.
  thread_local std::mt19937_64 random{std::random_device{}()};
  for (int attempt = 0;; ++attempt) {
    name = prefix;
    for (int i = 0; i < 6; ++i) name += letters[random() % (sizeof letters - 1)];
    if (create(name)) return true;
    // Only EEXIST leads to another name, so create must leave errno set when it fails; the counter
    // bounds the tries.
    if (errno != EEXIST || attempt == 100) {
      const int saved = errno;
      // Cleared so the caller does not mistake the last name tried for one it created.
      name.clear();  // nothing of ours is there
      errno = saved;
      return false;
    }
  }
}

bool createTemporary(const std::string& prefix, uint32_t mode, int& fd, std::string& path,
                     std::string& err) {
  // The lambda captures fd and err by reference, so they hold the outcome of the last attempt.
  return createWithFreshName(
      prefix, path, [&](const std::string& name) { return createExclusive(name, mode, fd, err); });
}

bool openForWriting(const std::string& path, int& fd, std::string& err) {
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  return true;
}

bool openForAppendingNoFollow(const std::string& path, uint32_t mode, int& fd, std::string& err,
                              bool create) {
  // O_APPEND places every write at the end, O_NOFOLLOW fails with ELOOP on a final symbolic link,
  // and O_NONBLOCK keeps open from waiting on a named pipe. mode applies only when O_CREAT creates
  // the file.
  const int flags = O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  do {
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(err, "open", path);
  return true;
}

bool mayCreateIn(const std::string& dir, std::string& err) {
  // AT_EACCESS checks with the effective ids; adding a name needs write and search permission on
  // the directory.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  return fail(err, "access", dir);
}

bool closeFdChecked(int fd, const std::string& path, std::string& err) {
  // An interrupted close has released the descriptor all the same, and cannot be retried.
  if (::close(fd) != 0 && errno != EINTR) return fail(err, "close", path);
  return true;
}

void reserveStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    // F_GETFD fails with EBADF only when fd is closed, so an open descriptor or any other error
    // skips that number.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is `fd` itself, as the lower ones are open by now.
    int opened;
    do {
      opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    } while (opened < 0 && errno == EINTR);
    // If the open lands on another number, that extra descriptor is closed; a failed open leaves
    // the number closed.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

// malloc_trim(0) returns freed memory to the system and keeps no extra padding at the top of the
// heap.
void releaseFreedMemory() { ::malloc_trim(0); }
