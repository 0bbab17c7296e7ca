/*
 * Builds the summary lines printed at the end of a command and of a run from WorkCounts. items
 * lists the counts and chooses which ones appear from the mode flags and the nonzero values.
 * humanSize and humanDuration round sizes and times so that the printed number never shows a carry
 * such as 1000 kB or 60.0 s.
 */
#include "report/summary_text.h"

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// "1 file" or "3 files".
std::string countOf(int64_t n, const char* one, const char* many) {
  // Only exactly 1 takes the singular, so a zero count reads "0 files".
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The items of a summary, without its opening words.
std::string items(const WorkCounts& c) {
  std::string s = countOf(c.considered, "file", "files") + " considered, " +
                  humanSize(c.bytesRead) + " read to decide";
  // Cleanup and copy items appear in their own mode even at zero, and in any mode once nonzero;
  // dry-run items appear only when nonzero; failures appear always.
  if (c.cleanupMode || c.moved > 0) {
    s += ", " + countOf(c.moved, "duplicate", "duplicates") + " moved (" + humanSize(c.movedBytes) +
         ")";
  }
  if (c.dryMoves > 0) {
    s += ", " + countOf(c.dryMoves, "duplicate", "duplicates") + " to move without dry-run (" +
         humanSize(c.dryMovesBytes) + ")";
  }
  if (c.copyMode || c.copied > 0) {
    s += ", " + countOf(c.copied, "copy", "copies") + " made (" + humanSize(c.copiedBytes) + ")";
  }
  if (c.dryCopies > 0) {
    s += ", " + countOf(c.dryCopies, "copy", "copies") + " to make without dry-run (" +
         humanSize(c.dryCopiesBytes) + ")";
  }
  if (c.copyMode) {
    s += ", " + countOf(c.alreadyBackedUp, "file", "files") + " already backed up, " +
         countOf(c.countedCopies, "target", "targets") + " counted as copied";
  }
  if (c.cleanupMode || c.copyMode || c.leftChanged > 0) {
    s += ", " + countOf(c.leftChanged, "file left because it", "files left because they") +
         " changed";
  }
  return s + ", " + countOf(c.failures, "failure", "failures");
}

}  // namespace

void WorkCounts::add(const WorkCounts& o) {
  considered += o.considered;
  bytesRead += o.bytesRead;
  moved += o.moved;
  movedBytes += o.movedBytes;
  copied += o.copied;
  copiedBytes += o.copiedBytes;
  alreadyBackedUp += o.alreadyBackedUp;
  countedCopies += o.countedCopies;
  leftChanged += o.leftChanged;
  failures += o.failures;
  dryMoves += o.dryMoves;
  dryMovesBytes += o.dryMovesBytes;
  dryCopies += o.dryCopies;
  dryCopiesBytes += o.dryCopiesBytes;
  // The mode flags are ORed, so the totals of a run with any cleanup command show the moved item.
  cleanupMode = cleanupMode || o.cleanupMode;
  copyMode = copyMode || o.copyMode;
}

std::string humanSize(int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes);
  for (const char* unit : units) {
    value /= 1000;
    // Rounded as printed; what rounds up to 1000 belongs to the next unit.
    const double shown = value < 10 ? std::round(value * 10) / 10 : std::round(value);
    // The last unit is printed whatever its size.
    if (shown < 1000 || unit == units[5]) {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, shown < 10 ? "%.1f %s" : "%.0f %s", shown, unit);
      return buffer;
    }
  }
  return {};  // not reached
}

std::string humanDuration(double seconds) {
  char buffer[48];
  // Below 59.95, one decimal cannot round up to 60.0; 59.95 itself rounds to 60 whole seconds and
  // prints "1 min 00 s".
  if (seconds < 59.95) {
    std::snprintf(buffer, sizeof buffer, "%.1f s", seconds);
    return buffer;
  }
  const auto whole = static_cast<int64_t>(std::llround(seconds));
  if (whole < 3600) {
    std::snprintf(buffer, sizeof buffer, "%lld min %02lld s", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
  } else {
    // Minutes are rounded to the nearest: 5430 s gives 91, printed as "1 h 31 min"; 3599.6 s gives
    // 3600 whole seconds and "1 h 00 min".
    const int64_t minutes = (whole + 30) / 60;
    std::snprintf(buffer, sizeof buffer, "%lld h %02lld min",
                  static_cast<long long>(minutes / 60), static_cast<long long>(minutes % 60));
  }
  return buffer;
}

std::string commandSummaryLine(const WorkCounts& counts) { return "Summary: " + items(counts) + "."; }

std::string runSummaryLine(const WorkCounts& totals, int64_t commands, double seconds) {
  return "Run summary: " + countOf(commands, "command", "commands") + ", " + items(totals) +
         ", in " + humanDuration(seconds) + ".";
}
