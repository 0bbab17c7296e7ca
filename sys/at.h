#pragma once
// Operations relative to an open directory, for the trees the program writes: a directory
// chain is reached one name at a time from a descriptor, never through a symbolic link, so a
// link planted inside the tree cannot send a file, a mode or a time anywhere else. Like the
// rest of the platform layer, each returns true on success, or false with `err` set to the
// system error text (naming `shown`, the path the caller prints for the object) and errno
// left as the failing call set it. Interrupted calls are retried.

#include <cstdint>
#include <string>
#include <vector>

#include "sys/scoped.h"
#include "sys/sys.h"
#include "sys/timestamp.h"

// Opens directory `path` as given, following symbolic links, only to reach names in it
// (op "open"). For the roots of a tree: where they are is the user's choice.
bool openDirectoryFollowingLinks(const std::string& path, int& fd, std::string& err);

// Opens the directory `name` in `dirFd` without following a symbolic link, only to reach
// names in it (op "open"). A symbolic link there fails with the text
// `shown` + " is a symbolic link" and errno ELOOP.
bool openDirectoryAt(int dirFd, const std::string& name, const std::string& shown, int& fd,
                     std::string& err);

// Creates the directory `name` in `dirFd` with `mode` (reduced by the creation mask); one
// that exists already is accepted, whatever it is (op "mkdir").
bool makeDirectoryAt(int dirFd, const std::string& name, uint32_t mode, const std::string& shown,
                     std::string& err);

// Renames `fromName` in `fromDir` to `toName` in `toDir`, never replacing anything: fails with
// "file exists" when something is at the target (op "rename", naming both shown paths).
bool renameNoReplaceAt(int fromDir, const std::string& fromName, int toDir,
                       const std::string& toName, const std::string& fromShown,
                       const std::string& toShown, std::string& err);

// Removes the empty directory `name` in `dirFd`; a symbolic link there is not followed and
// not removed (op "rmdir").
bool removeDirectoryAt(int dirFd, const std::string& name, const std::string& shown,
                       std::string& err);
// Removes the file `name` in `dirFd` (op "unlink").
bool removeFileAt(int dirFd, const std::string& name, const std::string& shown,
                  std::string& err);

// Creates a new file in `dirFd` named `prefix` + six random letters and digits, for writing
// only, with `mode` reduced by the creation mask, never through a symbolic link (op "open",
// naming `shownDir` + "/" + the name). `name` receives the name, or is empty on failure.
bool createTemporaryAt(int dirFd, const std::string& prefix, const std::string& shownDir,
                       uint32_t mode, int& fd, std::string& name, std::string& err);

// Gives the directory `dirFd` (opened by the functions above) the modification time
// `modTime`, access time now (op "utimensat"), or the mode `mode` with the set-user-ID,
// set-group-ID and sticky bits (op "chmod").
bool setDirectoryModTime(int dirFd, const std::string& shown, Timestamp modTime,
                         std::string& err);
bool changeDirectoryMode(int dirFd, const std::string& shown, uint32_t mode, std::string& err);

// Starts writing the file's data to the disk without waiting for it, so that a flush at the
// end finds less to do; a hint, never fails.
void startWriteback(int fd);
// Flushes every file system buffer of the file system that holds `fd` (op "syncfs").
bool syncFileSystem(int fd, const std::string& shown, std::string& err);
// Flushes the directory `dirFd` itself, so that a name just put in it lasts (op "fsync").
bool syncDirectory(int dirFd, const std::string& shown, std::string& err);

// The file systems that a command wrote to, one open directory on each, to be flushed once
// when the command ends rather than once per file.
class FileSystemsToFlush {
 public:
  // Keeps `dir` (shown as `shown`) when no directory kept so far lies on its file system.
  void note(ScopedFd dir, const std::string& shown);
  // Flushes each file system once and forgets them; on failure `err` tells the first one.
  bool flush(std::string& err);

 private:
  struct Kept {
    uint64_t device;
    ScopedFd dir;
    std::string shown;
  };
  std::vector<Kept> kept_;
};
