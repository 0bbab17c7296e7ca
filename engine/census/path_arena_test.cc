#include "engine/census/path_arena.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every path keeps its bytes, with a NUL after them, while the arena fills block after
// block, and long paths come in between.
TEST(PathArena, KeepsEveryPathWhole) {
  PathArena arena;
  std::vector<std::string> paths;
  std::vector<const char*> kept;
  for (int i = 0; i < 40000; ++i) {
    std::string path = "dir" + std::to_string(i % 97) + "/file" + std::to_string(i);
    if (i % 5000 == 7) path = std::string(300000 + i, 'a' + i % 26);
    if (i == 3) path.clear();
    kept.push_back(arena.add(path));
    paths.push_back(std::move(path));
  }
  PathArena moved = std::move(arena);
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(paths[i], kept[i]) << i;
  }
}

}  // namespace
