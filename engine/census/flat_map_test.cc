#include "engine/census/flat_map.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace {

struct Identity {
  size_t operator()(int64_t k) const { return static_cast<size_t>(k); }
};
// Every key in one place: each look-up has to run past all the others.
struct Same {
  size_t operator()(int64_t) const { return 7; }
};
// Every key in the last slot, whatever the size: each run wraps round to the first.
struct Last {
  size_t operator()(int64_t) const { return 0x0e217c1e66c88cc3u; }
};

// The table against std::map, through growth from empty, with keys that collide and a
// negative one; then one in ten dropped at once (the table keeps its size, and every run
// cut by a dropped entry is mended), then half of what is left (the table shrinks).
template <typename Hash>
void matchesAnOrderedMap(int n) {
  FlatMap<int64_t, std::string, Hash> table;
  std::map<int64_t, std::string> model;
  EXPECT_EQ(nullptr, table.find(0)) << "empty";
  for (int i = 0; i < n; ++i) {
    const int64_t key = i == 0 ? -1 : int64_t{i} * 64;  // multiples of the table's sizes
    table[key] += "v" + std::to_string(i);
    model[key] += "v" + std::to_string(i);
    table[key] += "!";  // found again, not added twice
    model[key] += "!";
  }
  EXPECT_EQ(model.size(), table.size());
  for (const auto& [key, value] : model) {
    ASSERT_NE(nullptr, table.find(key)) << key;
    EXPECT_EQ(value, *table.find(key));
    EXPECT_EQ(nullptr, table.find(key + 1)) << key + 1;
  }
  const auto dropped = [](int64_t key) { return key % 640 == 64; };
  table.retain([&](int64_t key, std::string&) { return !dropped(key); });
  for (const auto& [key, value] : model) {
    EXPECT_EQ(dropped(key), table.find(key) == nullptr) << key;
    if (!dropped(key) && table.find(key) != nullptr) {
      EXPECT_EQ(value, *table.find(key));
    }
  }
  table.retain([&](int64_t key, std::string& value) {
    value += "+";
    return key % 128 == 0;
  });
  size_t seen = 0;
  table.forEach([&](int64_t key, std::string& value) {
    ++seen;
    EXPECT_EQ(0, key % 128);
    EXPECT_EQ(model[key] + "+", value);
  });
  EXPECT_EQ(seen, table.size());
  for (const auto& [key, value] : model) {
    EXPECT_EQ(key % 128 == 0 && !dropped(key), table.find(key) != nullptr) << key;
  }
}

TEST(FlatMap, HoldsWhatAnOrderedMapHolds) {
  matchesAnOrderedMap<Identity>(5000);
  matchesAnOrderedMap<Same>(300);
  matchesAnOrderedMap<Last>(300);
}

}  // namespace
