#pragma once
// What the summary lines say: the counts of one command or of the whole run, in words and
// with sizes a person reads at a glance.

#include <cstdint>
#include <string>

// What work commands did. Counts are of files, sizes in bytes.
struct WorkCounts {
  int64_t considered = 0;       // regular files that passed the filters
  int64_t bytesRead = 0;        // bytes read to decide (hashed or compared)
  int64_t moved = 0;            // duplicates moved into a duplicates tree
  int64_t movedBytes = 0;
  int64_t copied = 0;           // never-seen files copied to a target
  int64_t copiedBytes = 0;
  int64_t alreadyBackedUp = 0;  // not copied: the content was held or copied already
  int64_t countedCopies = 0;    // targets that held the very bytes already
  int64_t leftChanged = 0;      // files left because they changed after they were read
  int64_t failures = 0;         // moves, copies or reads that failed
  int64_t dryMoves = 0;         // what a dry run would have moved or copied
  int64_t dryMovesBytes = 0;
  int64_t dryCopies = 0;
  int64_t dryCopiesBytes = 0;
  bool cleanupMode = false;     // a cleanup command counted here
  bool copyMode = false;        // a copy command counted here

  void add(const WorkCounts& other);
};

// A size in decimal units with one decimal below 10 and none from 10 on: "0 B", "999 B",
// "1.0 kB", "46 MB", "1.2 GB". Units B, kB, MB, GB, TB, PB, EB (powers of 1000).
std::string humanSize(int64_t bytes);

// A wall time: "0.4 s", "59.9 s", "3 min 07 s", "2 h 03 min".
std::string humanDuration(double seconds);

// The line after a directory command's finishing line, "Summary: " + the items of its mode
// + ".": files considered and bytes read always; moves for a cleanup; copies, files already
// backed up and targets counted as copied for a copy command; files left and failures for
// both.
std::string commandSummaryLine(const WorkCounts& counts);

// The line after the last command: "Run summary: " + the number of work commands + the items
// of every mode that ran + ", in " + humanDuration(seconds) + ".".
std::string runSummaryLine(const WorkCounts& totals, int64_t commands, double seconds);
