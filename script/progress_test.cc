#include "script/progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

TEST(ProgressLine, RoundsHalfToEvenAndNamesTheFileOnlyWhileHashing) {
  struct Case {
    int64_t totalBytes, totalFiles, bytes, files;
    double seconds;
    const char* want;
  };
  const Case cases[] = {
      // 2.5 MiB and 1.5 MiB both print as 2; 0.5 file/s prints as 0.
      {2'621'440, 3, 2'621'440, 5, 1.0,
       "Total hashed till now: 2 MiB (2 MiB/s) 3 files (5 files/s) Currently hashing: /a b"},
      {1'572'864, 1, 1'572'864, 1, 2.0,
       "Total hashed till now: 2 MiB (1 MiB/s) 1 files (0 files/s) Currently hashing: /a b"},
      {3'670'016, 7, 10'485'760, 30, 4.0,  // 3.5 up to 4; 2.5 down to 2; 7.5 up to 8
       "Total hashed till now: 4 MiB (2 MiB/s) 7 files (8 files/s) Currently hashing: /a b"},
      // Nothing hashed in this interval: rates of zero and no file.
      {10'485'760, 12, 0, 0, 10.0, "Total hashed till now: 10 MiB (0 MiB/s) 12 files (0 files/s)"},
      // Empty files count as files but read no bytes.
      {0, 0, 0, 4, 10.0, "Total hashed till now: 0 MiB (0 MiB/s) 0 files (0 files/s)"},
      {1'073'741'824'000, 123'456, 524'288'000, 1'000, 10.0,
       "Total hashed till now: 1024000 MiB (50 MiB/s) 123456 files (100 files/s) Currently "
       "hashing: /a b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, progressLine(c.totalBytes, c.totalFiles, c.bytes, c.files, c.seconds, "/a b"))
        << c.totalBytes << " " << c.bytes;
  }
}

TEST(NextTick, KeepsThePeriodAndAtMostOneMissedTick) {
  using std::chrono::seconds;
  const ProgressClock::time_point t0{};
  struct Case {
    int served, now, want;  // seconds after t0
  };
  const Case cases[] = {
      {10, 10, 20},                // a quick cycle: the next tick on the grid
      {10, 19, 20}, {10, 20, 20},  // the next tick came just as the cycle ended
      {10, 25, 20},                // one tick missed: it is due at once
      {10, 47, 40},                // three missed: only the latest stays pending
      {40, 41, 50},                // and after it the grid goes on
  };
  for (const Case& c : cases) {
    EXPECT_EQ(t0 + seconds(c.want),
              nextTick(t0 + seconds(c.served), t0 + seconds(c.now), seconds(10)))
        << c.served << " " << c.now;
  }
}

}  // namespace
