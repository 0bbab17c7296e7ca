#pragma once
// Owners that undo a system resource on every way out of a scope.

#include <fcntl.h>

#include <string>

#include "sys/sys.h"

// Closes the descriptor on every way out, ignoring errors, unless it was released.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) closeFd(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) closeFd(fd_);
      fd_ = other.release();
    }
    return *this;
  }

  int get() const { return fd_; }
  // For the wrappers that open: `openForReading(path, file.out(), err)`.
  int& out() { return fd_; }
  // Hands the descriptor over, for a close whose error matters.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Removes a temporary file on every way out, also when an exception unwinds, unless it was
// put in place under its real name.
struct ScopedTemporary {
  std::string path;  // empty until the file was created; relative to `dirFd`
  int dirFd = AT_FDCWD;
  bool placed = false;

  ScopedTemporary() = default;
  ScopedTemporary(const ScopedTemporary&) = delete;
  ScopedTemporary& operator=(const ScopedTemporary&) = delete;
  ~ScopedTemporary();
};
