#include "engine/census/path_arena.h"

#include <cstring>

const char* PathArena::add(std::string_view path) {
  const size_t need = path.size() + 1;
  char* copy = nullptr;
  if (need > blockSize / 4) {
    // Not worth a new block's unused end: the path gets its own.
    auto own = std::make_unique<char[]>(need);
    copy = own.get();
    blocks_.insert(blocks_.empty() ? blocks_.end() : blocks_.end() - 1, std::move(own));
  } else {
    if (need > blockSize - used_) {
      // Not zeroed: a page is touched only once a path is written into it.
      blocks_.emplace_back(new char[blockSize]);
      used_ = 0;
    }
    copy = blocks_.back().get() + used_;
    used_ += need;
  }
  std::memcpy(copy, path.data(), path.size());
  copy[path.size()] = '\0';
  return copy;
}
