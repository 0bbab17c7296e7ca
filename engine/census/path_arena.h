#pragma once
// Many paths kept for a while, each in one piece: the bytes of each, with a NUL after them,
// are written once into large blocks, and the path is then known by a pointer to its first
// byte. A std::string of its own would add a header and an allocation to every path.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class PathArena {
 public:
  PathArena() = default;
  PathArena(PathArena&&) = default;
  PathArena& operator=(PathArena&&) = default;

  // Copies `path` in and returns the copy, NUL-terminated, valid as long as the arena lives.
  // `path` holds no NUL.
  const char* add(std::string_view path);

 private:
  static constexpr size_t blockSize = size_t{1} << 20;
  // The last block is filled; a long path gets a block of its own, put before it.
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = blockSize;  // of the last block
};
