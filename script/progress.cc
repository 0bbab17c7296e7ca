#include "script/progress.h"

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "console/console.h"
#include "tasks/tasks.h"

namespace {

constexpr ProgressClock::duration period = std::chrono::seconds(10);

// Fixed notation without decimals; printf rounds a value halfway between two whole numbers
// to the even one.
std::string wholeNumber(double v) {
  char buffer[400];  // the largest double has 309 digits
  std::snprintf(buffer, sizeof buffer, "%.0f", v);
  return buffer;
}

// One report cycle. REQUIRES: called only by the reporter task, which owns `last`.
void reportCycle(Stats& stats, ProgressClock::time_point& last) {
  std::scoped_lock guard(stats.mutex);
  const int64_t bytes = stats.thisRunBytes.exchange(0);
  const int64_t files = stats.thisRunFiles.exchange(0);
  stats.totalBytes += bytes;
  stats.totalFiles += files;
  const ProgressClock::time_point now = ProgressClock::now();
  const double seconds = std::chrono::duration<double>(now - last).count();
  last = now;
  const std::shared_ptr<const std::string> lastFile = stats.lastFile.load();
  // A quiet run keeps the counts but prints no progress line.
  if (lastFile == nullptr || stats.quiet) return;
  mPrint(progressLine(stats.totalBytes, stats.totalFiles, bytes, files, seconds, *lastFile));
}

}  // namespace

std::string progressLine(int64_t totalBytes, int64_t totalFiles, int64_t bytes, int64_t files,
                         double seconds, std::string_view lastFile) {
  constexpr double mebibyte = 1024.0 * 1024.0;
  std::string line = "Total hashed till now: " + wholeNumber(totalBytes / mebibyte) + " MiB (" +
                     wholeNumber(bytes / mebibyte / seconds) + " MiB/s) " +
                     wholeNumber(static_cast<double>(totalFiles)) + " files (" +
                     wholeNumber(files / seconds) + " files/s)";
  if (bytes > 0) {
    line += " Currently hashing: ";
    line += lastFile;
  }
  return line;
}

ProgressClock::time_point nextTick(ProgressClock::time_point served, ProgressClock::time_point now,
                                   ProgressClock::duration period) {
  ProgressClock::time_point next = served + period;
  if (next < now) {
    // Keep only the latest missed tick pending.
    next += (now - next) / period * period;
  }
  return next;
}

void startProgressReporter(std::shared_ptr<Stats> stats, ProgressClock::time_point start) {
  startTask([stats = std::move(stats), start] {
    ProgressClock::time_point last = start;
    ProgressClock::time_point tick = start + period;
    for (;;) {
      std::this_thread::sleep_until(tick);
      try {
        reportCycle(*stats, last);
      } catch (...) {
        // Only building the line can fail (out of memory); that line is skipped.
      }
      tick = nextTick(tick, ProgressClock::now(), period);
    }
  });
}
