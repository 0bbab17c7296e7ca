#pragma once
// The progress reporter: every 10 seconds one line with what hashing has done in the whole
// run so far, the rates since the previous line and the file being hashed.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/records.h"

using ProgressClock = std::chrono::steady_clock;

// The progress line of one cycle: the run's totals, the `bytes` and `files` hashed in the
// `seconds` since the previous cycle, and `lastFile`, named only when `bytes` is above zero.
// Numbers are whole (mebibytes for bytes), rounded half to even.
std::string progressLine(int64_t totalBytes, int64_t totalFiles, int64_t bytes, int64_t files,
                         double seconds, std::string_view lastFile);

// The time of the next cycle, after a cycle that served the tick `served` ended at `now`.
// Ticks come every `period` from the first one on; ticks missed while a cycle ran are
// dropped except one, which is then due at once.
ProgressClock::time_point nextTick(ProgressClock::time_point served, ProgressClock::time_point now,
                                   ProgressClock::duration period);

// Starts the reporter task, which runs until the process ends: its first tick comes 10
// seconds after `start`, and the first cycle's rates cover the time since `start`. Each
// cycle holds `stats.mutex` while it takes the counters and prints, and prints nothing
// until some hashing has read data. The task itself never raises an error.
void startProgressReporter(std::shared_ptr<Stats> stats, ProgressClock::time_point start);
