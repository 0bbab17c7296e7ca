/*
 * Checks the text of the summary lines against exact expected strings: the rounding of humanSize
 * and humanDuration at the edges of each unit, then the items commandSummaryLine picks for each
 * mode, then how runSummaryLine prints totals summed with WorkCounts::add.
 */
#include "report/summary_text.h"

#include <gtest/gtest.h>

namespace {

// The pairs probe rounding at the switch points: 1049 gives 1.0 kB and 1050 gives 1.1 kB, so
// halves round up; 9950 rounds to 10.0 and is then printed with no decimal; 999'500 rounds to 1000
// kB and carries into "1.0 MB"; INT64_MAX, about 9.22e18, still fits in EB.
TEST(HumanSize, UsesDecimalUnitsWithOneDecimalBelowTen) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {999, "999 B"},         {1000, "1.0 kB"},
      {1049, "1.0 kB"},     {1050, "1.1 kB"},       {9949, "9.9 kB"},
      {9950, "10 kB"},      {46'000'000, "46 MB"},  {45'600'000, "46 MB"},
      {999'499, "999 kB"},  {999'500, "1.0 MB"},    {1'200'000'000, "1.2 GB"},
      {999'999'999'999, "1.0 TB"}, {INT64_MAX, "9.2 EB"}};
  // The streamed value names the failing input in the gtest message.
  for (const auto& [bytes, want] : cases) EXPECT_EQ(want, humanSize(bytes)) << bytes;
}

// 59.96 rounds to 60.0 s and so moves up to minutes; 187 is 3×60+7; 7380 is 2×3600+3×60, and from
// an hour on the seconds are dropped.
TEST(HumanDuration, GivesSecondsMinutesOrHours) {
  const std::pair<double, const char*> cases[] = {
      {0, "0.0 s"},          {0.44, "0.4 s"},       {59.94, "59.9 s"},
      {59.96, "1 min 00 s"}, {187, "3 min 07 s"},   {3599.4, "59 min 59 s"},
      {3600, "1 h 00 min"},  {7380, "2 h 03 min"}};
  for (const auto& [seconds, want] : cases) EXPECT_EQ(want, humanDuration(seconds)) << seconds;
}

// A WorkCounts with neither mode flag set gets only the three items common to every mode. The
// counts also check singular and plural: 1 file, 1 copy, 1 failure, and "0 files" for zero.
TEST(CommandSummaryLine, NamesTheItemsOfTheCommandsMode) {
  WorkCounts scan;
  scan.considered = 1;
  scan.bytesRead = 1500;
  WorkCounts cleanup;
  cleanup.cleanupMode = true;
  cleanup.considered = 3000;
  cleanup.bytesRead = 410'000'000;
  cleanup.moved = 212;
  cleanup.movedBytes = 46'000'000;
  cleanup.leftChanged = 1;
  WorkCounts copy;
  copy.copyMode = true;
  copy.considered = 12;
  copy.copied = 1;
  copy.copiedBytes = 10;
  copy.alreadyBackedUp = 8;
  copy.countedCopies = 2;
  copy.leftChanged = 0;
  copy.failures = 1;
  WorkCounts dry = cleanup;
  // The dry case copies the cleanup counts but moves nothing, so the extra "to move without
  // dry-run" item appears after the real moves, which still print at zero.
  dry.moved = dry.movedBytes = 0;
  dry.dryMoves = 3;
  dry.dryMovesBytes = 3000;
  const std::pair<WorkCounts, const char*> cases[] = {
      {scan, "Summary: 1 file considered, 1.5 kB read to decide, 0 failures."},
      {cleanup,
       "Summary: 3000 files considered, 410 MB read to decide, 212 duplicates moved (46 MB), "
       "1 file left because it changed, 0 failures."},
      {copy,
       "Summary: 12 files considered, 0 B read to decide, 1 copy made (10 B), 8 files already "
       "backed up, 2 targets counted as copied, 0 files left because they changed, 1 failure."},
      {dry,
       "Summary: 3000 files considered, 410 MB read to decide, 0 duplicates moved (0 B), "
       "3 duplicates to move without dry-run (3.0 kB), 1 file left because it changed, "
       "0 failures."},
  };
  for (const auto& [counts, want] : cases) EXPECT_EQ(want, commandSummaryLine(counts));
}

TEST(RunSummaryLine, AddsTheCommandsOfEveryModeAndTheTime) {
  WorkCounts cleanup;
  cleanup.cleanupMode = true;
  cleanup.considered = 2;
  cleanup.moved = 1;
  cleanup.movedBytes = 5;
  WorkCounts copy;
  copy.copyMode = true;
  copy.considered = 3;
  copy.copied = 2;
  copy.copiedBytes = 2000;
  copy.failures = 1;
  // Adding the two commands has to carry both mode flags into the totals, because the expected
  // line holds the cleanup items and the copy items together, with 5 = 2 + 3 files considered.
  WorkCounts totals;
  totals.add(cleanup);
  totals.add(copy);
  EXPECT_EQ(
      "Run summary: 2 commands, 5 files considered, 0 B read to decide, 1 duplicate moved (5 B), "
      "2 copies made (2.0 kB), 0 files already backed up, 0 targets counted as copied, 0 files "
      "left because they changed, 1 failure, in 3 min 07 s.",
      runSummaryLine(totals, 2, 187));
}

}  // namespace
