#pragma once
// The platform layer: the only code that calls the operating system directly. One thin
// wrapper per system call, with no policy. A wrapper returns true on success; on failure it
// returns false, sets `err` to the system error text "op path: description" (a lower-case
// description, e.g. "open /x/y: no such file or directory"; a rename names both paths) and
// leaves errno set to the failing call's error number. Interrupted calls are retried.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/timestamp.h"

// The system error text for `errnum`: op + " " + path + ": " + lower-case description.
std::string sysErrorText(std::string_view op, std::string_view path, int errnum);
// The same for an operation on two paths (rename): op + " " + from + " " + to + ": " + ...
std::string sysErrorText(std::string_view op, std::string_view from, std::string_view to,
                         int errnum);

// What a status query tells: the type and permission bits and the modification time.
struct FileInfo {
  uint32_t mode = 0;  // st_mode: file-type bits and permission bits
  Timestamp modTime;
  Timestamp changeTime;  // st_ctim: set by the system on every change of contents or status
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t owner = 0;  // user and group ids
  uint32_t group = 0;

  bool isDirectory() const;
  bool isRegular() const;
  bool isSymlink() const;
  // The permission bits with the set-user-ID, set-group-ID and sticky bits (07777).
  uint32_t permissions() const { return mode & 07777; }
};

struct stat;
// The record of what a status query returned.
FileInfo fileInfoOf(const struct stat& st);

// Status of `path` without following a final symbolic link (op "lstat").
bool lstatPath(const std::string& path, FileInfo& out, std::string& err);
// Status of `path`, following symbolic links (op "stat").
bool statPath(const std::string& path, FileInfo& out, std::string& err);
// Status of an open file (op "stat", naming `path`).
bool statFd(int fd, const std::string& path, FileInfo& out, std::string& err);

// Every name in directory `path` except "." and "..", in the order the system gives them.
// The directory is opened, read completely and closed. Ops "open" and "readdirent".
bool readDirectoryNames(const std::string& path, std::vector<std::string>& names,
                        std::string& err);

// The directory descriptor that stands for the working directory in the calls below that
// take one.
extern const int currentDirectoryFd;

// Paths at least this long cannot be named to the system; an entry with such a path is
// looked up by its path all the same, so that it fails as it always has.
inline constexpr size_t pathLimit = 4096;

// Opens directory `path` for listing, not following a final symbolic link (op "open").
bool openDirectory(const std::string& path, int& fd, std::string& err);
// Every name in the open directory `fd` except "." and "..", in the order the system gives
// them, read from the start (op "readdirent", naming `path`). With `regular`, sets
// (*regular)[i] to whether the listing itself says that names[i] is a regular file, which
// some file systems never say.
bool readDirectoryNamesFd(int fd, const std::string& path, std::vector<std::string>& names,
                          std::string& err, std::vector<bool>* regular = nullptr);
// Status of the entry `name` of the open directory `dirFd`, not following a symbolic link
// (op "lstat", naming `path`, the entry's path as the walk formed it).
bool lstatAt(int dirFd, const char* name, const std::string& path, FileInfo& out,
             std::string& err);

// Opens `path` read-only (op "open").
bool openForReading(const std::string& path, int& fd, std::string& err);
// Opens `path` read-only without following a final symbolic link and without waiting (a
// named pipe without a writer, a device), and sets `info` to the status of what was opened
// (op "open" for both steps). The descriptor stays non-blocking: a regular file reads as
// usual, and a special file that claims to be regular fails its reads instead of waiting.
bool openNoFollowNonBlocking(const std::string& path, int& fd, FileInfo& info, std::string& err);
// The same for the entry `name` of the open directory `dirFd`; the error text names `path`.
bool openNoFollowNonBlockingAt(int dirFd, const char* name, const std::string& path, int& fd,
                               FileInfo& info, std::string& err);
// Creates `path` for writing only, failing if anything exists there, even a dangling
// symbolic link (op "open"). `mode` is reduced by the file-creation mask.
bool createExclusive(const std::string& path, uint32_t mode, int& fd, std::string& err);
// Closes `fd`, ignoring errors.
void closeFd(int fd);
// Tells the system that `fd` will be read sequentially once; a hint, never fails.
void adviseSequential(int fd);

// Reads up to `size` bytes; `got` is 0 at the end of the file (op "read").
bool readSome(int fd, const std::string& path, void* buffer, size_t size, size_t& got,
              std::string& err);
// Reads up to `size` bytes at `offset`, leaving the file offset alone; fewer only at the
// end of the file (op "read").
bool readFullAt(int fd, const std::string& path, void* buffer, size_t size, int64_t offset,
                size_t& got, std::string& err);
// Writes all `size` bytes (op "write").
bool writeAll(int fd, const std::string& path, const void* data, size_t size, std::string& err);
// Writes all `size` bytes at `offset`, leaving the file offset alone (op "write").
bool writeAllAt(int fd, const std::string& path, const void* data, size_t size, int64_t offset,
                std::string& err);
// Where lseek starts from: the start, the current offset, the end, or (for `data` and
// `hole`) the first byte of data or of a hole at or after `offset`; every file ends in a
// hole. A file system that cannot tell holes gives EINVAL, and seeking data where no data
// follows gives ENXIO.
enum class SeekFrom { start, current, end, data, hole };
// Moves the file offset of `fd` and sets `at` to the new offset (op "lseek").
bool seekFd(int fd, const std::string& path, int64_t offset, SeekFrom from, int64_t& at,
            std::string& err);
// Sets the size of the open file `fd`; bytes added read as zeros and take no space where the
// file system keeps holes (op "ftruncate").
bool truncateFd(int fd, const std::string& path, int64_t size, std::string& err);
// Copies every byte from the current offset of `in` to its end into `out`, in the kernel
// where it can (copy_file_range) and through `buffer` otherwise. Never holds a whole file.
// Ops "read" (naming `inPath`) and "write" (naming `outPath`).
bool copyContents(int in, const std::string& inPath, int out, const std::string& outPath,
                  std::vector<char>& buffer, std::string& err);
// Flushes the file's data to the disk (op "fsync").
bool syncFd(int fd, const std::string& path, std::string& err);

// Sets the access time to now and the modification time to `modTime` (op "utimensat").
bool setModTime(const std::string& path, Timestamp modTime, std::string& err);
bool setModTimeFd(int fd, const std::string& path, Timestamp modTime, std::string& err);
// Sets the permission bits with the set-user-ID, set-group-ID and sticky bits (op "chmod").
bool changeMode(const std::string& path, uint32_t mode, std::string& err);
bool changeModeFd(int fd, const std::string& path, uint32_t mode, std::string& err);

// Creates `path` and every missing ancestor with `mode` (reduced by the creation mask).
// Directories that exist already, also ones another task has just made, are accepted
// (op "mkdir"; an element that exists and is no directory fails with "not a directory").
bool makeDirectories(const std::string& path, uint32_t mode, std::string& err);
// Removes an empty directory (op "rmdir").
bool removeDirectory(const std::string& path, std::string& err);
// Removes a file (op "unlink").
bool removeFile(const std::string& path, std::string& err);
// Renames within one file system, replacing what is at `to` (op "rename").
bool renamePath(const std::string& from, const std::string& to, std::string& err);
// Renames without ever replacing: fails with "file exists" when `to` exists. Where the file
// system has no such rename, it checks for `to` first and then renames (op "rename").
bool renameNoReplace(const std::string& from, const std::string& to, std::string& err);

// The absolute path of `path` with every symbolic link resolved; false if it does not exist.
bool realPath(const std::string& path, std::string& out);
// The current working directory (op "getcwd").
bool currentDirectory(std::string& out, std::string& err);
// The process's file-creation mask.
uint32_t creationMask();
// The current wall-clock time.
Timestamp wallClockNow();

// Whether the program runs with the rights of root (effective user id 0).
bool runningAsRoot();
// This process's id; whether a process `pid` exists now (one that this process may not
// signal counts); the kernel's id of the current boot, empty where it cannot be read.
int64_t processId();
bool processExists(int64_t pid);
std::string bootId();

// Writes `text` to standard output, ignoring every error.
void writeStdout(std::string_view text);
// Ignores SIGPIPE and SIGXFSZ, so a closed pipe or a file-size limit turns into a write
// error instead of killing the process.
void ignoreFatalSignals();

// Calls `create` with names made of `prefix` and six random letters and digits until it
// succeeds, or fails otherwise than with EEXIST (errno), or 100 names were taken. `name`
// receives the name it succeeded with, or is empty on failure.
bool createWithFreshName(const std::string& prefix, std::string& name,
                         const std::function<bool(const std::string&)>& create);
// Creates a new file named `prefix` + six random letters and digits for writing only, with
// `mode` reduced by the file-creation mask, retrying with other names while one exists
// (op "open", naming the last name tried). `path` receives the name, or is empty on failure.
bool createTemporary(const std::string& prefix, uint32_t mode, int& fd, std::string& path,
                     std::string& err);
// Opens an existing `path` for writing only, without creating or truncating it (op "open").
bool openForWriting(const std::string& path, int& fd, std::string& err);
// Opens `path` for reading and appending, creating it with `mode` (reduced by the
// file-creation mask) where nothing is there; never through a final symbolic link
// ("open ...: too many levels of symbolic links") and without waiting on a named pipe
// (op "open"). With `create` false, a missing file is a failure and nothing is created.
bool openForAppendingNoFollow(const std::string& path, uint32_t mode, int& fd, std::string& err,
                              bool create = true);
// Whether this program may make names in the directory `dir` (op "access").
bool mayCreateIn(const std::string& dir, std::string& err);
// Closes `fd` and reports what the close reveals, such as a write that a network file
// system could not complete (op "close"). The descriptor is released either way.
bool closeFdChecked(int fd, const std::string& path, std::string& err);
// Opens /dev/null on each of standard input, output and error that is closed, so that no
// file the program opens later takes that number and receives console output, or is read
// as the user's answers. Call first, before any other task runs.
void reserveStandardStreams();
// Hands back to the system the pages of memory that were freed but that the allocator keeps
// for later use, in every thread's pool: after a phase that freed most of what it held, so
// that the next one, whose tasks draw on pools of their own, does not add its memory on top.
void releaseFreedMemory();
