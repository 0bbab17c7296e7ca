#pragma once
// Comparing the small files of a batch with their twins, unopened, through one ring: a pair
// costs its share of one system call instead of eight (sys/ring_reader.h).

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/read/file_reader.h"
#include "sys/ring_reader.h"

// One comparison through the ring: the file `name` in the open directory `dirFd` with the
// file at the path `other`, both of `size` bytes.
struct RingPair {
  int dirFd = -1;
  const char* name = nullptr;
  const char* other = nullptr;
  size_t size = 0;
};

class RingPass {
 public:
  // Room for the files of one read: eight pairs of the largest files compared so, many more
  // of smaller ones. Every page of it is touched in time, in each worker.
  static constexpr size_t room = 256 * 1024;

  explicit RingPass(size_t limit) : ring_(limit + 1, room) {}
  bool available() const { return ring_.available(); }
  // What the two files of a pair of `size` bytes take of the room.
  size_t takes(size_t size) const { return 2 * ring_.takes(size + 1); }
  size_t roomLeft() const { return ring_.room(); }

  // Reads both files of each pair to their size and one byte more, so that a file that grew
  // does not pass, and sets found[k] to equal or different, or to none where either read did
  // not give exactly the size. False, with nothing found, if the ring itself failed; it is
  // then no longer available. REQUIRES: what the pairs take fits in the room.
  bool compare(std::span<const RingPair> pairs, std::span<Comparison> found);

 private:
  RingReader ring_;
};
