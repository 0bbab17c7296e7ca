#pragma once
// Reading the start of many files with one system call (the heads of the files of one
// directory, or small files whole): the opens, reads and closes go to the kernel together
// through an io_uring, where the system offers one. On a virtual machine a system call can
// cost several microseconds, and reading a small file one call at a time takes four of them.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

class RingReader {
 public:
  // The most files one read() takes.
  static constexpr size_t maxFiles = 64;

  // Sets up a ring and room for `limit` bytes of each file, where the system allows it (the
  // kernel may lack io_uring or its direct descriptors, or a sandbox may refuse it); without
  // a ring, available() is false. With `room`, the files of one read() share that many
  // bytes, each taking what it wants (no more than the limit): room for many small files,
  // or a few large ones, without room for that many large ones.
  explicit RingReader(size_t limit, size_t room = 0);
  ~RingReader();
  RingReader(const RingReader&) = delete;
  RingReader& operator=(const RingReader&) = delete;

  bool available() const { return impl_ != nullptr; }
  // The bytes that the files of one read() have in all.
  size_t room() const;
  // What one file of `want` bytes takes of the room.
  size_t takes(size_t want) const;

  // For each i, opens names[i] relative to the open directory `dirFd` read-only, without
  // following a final symbolic link and without waiting, reads up to wants[i] bytes (no more
  // than the limit) from its start into bytes(i) and closes it. Sets got[i] to the count of
  // bytes read, or to -1 where the open or the read failed, or the file did not fit into
  // what was left of the room. At most maxFiles names. False, with every got[i] at -1, if
  // the ring itself failed; the reader is then no longer available.
  bool read(int dirFd, std::span<const char* const> names, std::span<const size_t> wants,
            std::span<ssize_t> got);
  // The same with names[i] relative to dirFds[i].
  bool read(std::span<const int> dirFds, std::span<const char* const> names,
            std::span<const size_t> wants, std::span<ssize_t> got);
  // What the last read() put there for file i.
  const uint8_t* bytes(size_t i) const;

 private:
  // Submits the `count` requests prepared in the ring, waits for each and tells `onDone` its
  // tag and result. False if the ring failed, which leaves it unavailable.
  bool complete(unsigned count, const std::function<void(uint64_t, int)>& onDone);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
