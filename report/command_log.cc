/*
 * Keeps the counts and event lines of each work command and the totals of the run. A CommandLog
 * takes its number from the shared RunRecord when it is built, counts events from any task under
 * its own lock, and writes each event as one JSON line to its report, if it has one. finished adds
 * a directory command's counts to the RunRecord. RunRecord::finish then writes run_end to every
 * report passed to opened and returns the run summary line.
 */
#include "report/command_log.h"

#include "console/console.h"
#include "report/json_line.h"
#include "report/report_file.h"
#include "sys/sys.h"

namespace {

// The counts as fields of an "end" or "run_end" event.
void addCounts(JsonLine& line, const WorkCounts& c) {
  line.number("considered", c.considered)
      .number("bytes_read", c.bytesRead)
      .number("moved", c.moved)
      .number("moved_bytes", c.movedBytes)
      .number("copied", c.copied)
      .number("copied_bytes", c.copiedBytes)
      .number("already_backed_up", c.alreadyBackedUp)
      .number("counted_copies", c.countedCopies)
      .number("left_changed", c.leftChanged)
      .number("failures", c.failures);
  // The four dry-run fields come together: one dry move and no dry copies still writes
  // dry_run_copies 0.
  if (c.dryMoves > 0 || c.dryCopies > 0) {
    line.number("dry_run_moves", c.dryMoves)
        .number("dry_run_moves_bytes", c.dryMovesBytes)
        .number("dry_run_copies", c.dryCopies)
        .number("dry_run_copies_bytes", c.dryCopiesBytes);
  }
}

}  // namespace

int RunRecord::nextCommand() {
  std::scoped_lock guard(mutex_);
  // Pre-increment under the lock, so the first caller gets 1 and no two callers get the same
  // number.
  return ++commands_;
}

void RunRecord::opened(const std::shared_ptr<ReportFile>& report) {
  {
    std::scoped_lock guard(mutex_);
    // The report is kept for run_end, and the lock is dropped before run_start is written.
    reports_.push_back(report);
  }
  report->write(JsonLine("run_start", wallClockNow()).done());
}

void RunRecord::add(const WorkCounts& counts) {
  std::scoped_lock guard(mutex_);
  ++counted_;
  totals_.add(counts);
}

std::string RunRecord::finish(int status) {
  // The lock is held through the writes below, so no add lands between the totals and run_end;
  // each report's lock nests inside this one.
  std::scoped_lock guard(mutex_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  JsonLine line("run_end", wallClockNow());
  line.number("status", status).number("commands", commands_).decimal("seconds", seconds);
  addCounts(line, totals_);
  const std::string text = line.done();
  for (const std::shared_ptr<ReportFile>& report : reports_) report->write(text);
  // The summary counts counted_, the directory commands added, while the commands field of run_end
  // counts every number given.
  return runSummaryLine(totals_, counted_, seconds);
}

CommandLog::CommandLog(std::shared_ptr<RunRecord> run, Setup setup)
    : run_(std::move(run)), setup_(std::move(setup)), id_(run_->nextCommand()) {
  // The mode flags make the summary show the moved or copies item even when it is zero.
  counts_.cleanupMode = setup_.mode == CommandMode::cleanup;
  counts_.copyMode = setup_.mode == CommandMode::copy;
}

void CommandLog::write(const std::string& line) {
  if (setup_.report != nullptr) setup_.report->write(line);
}

void CommandLog::started() {
  if (setup_.report == nullptr) return;
  JsonLine line("start", wallClockNow());
  line.number("command", id_).text("name", setup_.name);
  if (!setup_.dirs.empty()) line.texts("dirs", setup_.dirs);
  if (!setup_.target.empty()) line.text("target", setup_.target);
  if (!setup_.file.empty()) line.text("file", setup_.file);
  if (setup_.dryRun) line.flag("dry_run", true);
  write(line.done());
}

std::string CommandLog::finished(const std::string& finishingLine) {
  // A copy taken under the lock; adds from other tasks after this point are not reported here.
  const WorkCounts c = counts();
  // A state file command adds nothing to the totals, its end event has only command and name, and
  // no summary line is appended.
  const bool directory = setup_.mode != CommandMode::stateFile;
  if (directory) run_->add(c);
  if (setup_.report != nullptr) {
    JsonLine line("end", wallClockNow());
    line.number("command", id_).text("name", setup_.name);
    if (directory) addCounts(line, c);
    write(line.done());
  }
  if (!directory || !setup_.summary) return finishingLine;
  return finishingLine + "\n" + commandSummaryLine(c);
}

void CommandLog::addConsidered(int64_t files) {
  std::scoped_lock guard(mutex_);
  counts_.considered += files;
}

void CommandLog::addBytesRead(int64_t bytes) {
  std::scoped_lock guard(mutex_);
  counts_.bytesRead += bytes;
}

void CommandLog::moved(const std::string& path, const std::string& kept, bool keptLoaded,
                       const std::string& target, int64_t size, std::span<const uint8_t> digest) {
  {
    // The conditional picks the dry-run or the real counter for the file and its size. The event
    // is built after the lock is released, so two tasks' lines can reach the report in a different
    // order than their counts.
    std::scoped_lock guard(mutex_);
    (setup_.dryRun ? counts_.dryMoves : counts_.moved) += 1;
    (setup_.dryRun ? counts_.dryMovesBytes : counts_.movedBytes) += size;
  }
  if (setup_.report == nullptr) return;
  JsonLine line("move", wallClockNow());
  line.number("command", id_).text("path", path).text("kept", kept);
  if (keptLoaded) line.flag("kept_from_state_file", true);
  line.text("target", target).number("size", size).hex("digest", digest);
  if (setup_.dryRun) line.flag("dry_run", true);
  write(line.done());
}

void CommandLog::copied(const std::string& path, const std::string& target, int64_t size,
                        std::span<const uint8_t> digest) {
  {
    std::scoped_lock guard(mutex_);
    (setup_.dryRun ? counts_.dryCopies : counts_.copied) += 1;
    (setup_.dryRun ? counts_.dryCopiesBytes : counts_.copiedBytes) += size;
  }
  if (setup_.report == nullptr) return;
  JsonLine line("copy", wallClockNow());
  line.number("command", id_).text("path", path).text("target", target).number("size", size);
  line.hex("digest", digest);
  if (setup_.dryRun) line.flag("dry_run", true);
  write(line.done());
}

void CommandLog::countedCopy(const std::string& path, const std::string& target, int64_t size,
                             std::span<const uint8_t> digest) {
  {
    // Counted the same way in a dry run, and its event has no dry_run field.
    std::scoped_lock guard(mutex_);
    counts_.countedCopies += 1;
  }
  if (setup_.report == nullptr) return;
  JsonLine line("counted_copy", wallClockNow());
  line.number("command", id_).text("path", path).text("target", target).number("size", size);
  write(line.hex("digest", digest).done());
}

void CommandLog::alreadyBackedUp() {
  // Counted only; no event line is written.
  std::scoped_lock guard(mutex_);
  counts_.alreadyBackedUp += 1;
}

void CommandLog::leftChanged(const std::string& path, const std::string& message) {
  {
    std::scoped_lock guard(mutex_);
    counts_.leftChanged += 1;
  }
  if (setup_.report == nullptr) return;
  JsonLine line("left_changed", wallClockNow());
  write(line.number("command", id_).text("path", path).text("message", message).done());
}

void CommandLog::failed(const std::string& path, const std::string& message) {
  {
    std::scoped_lock guard(mutex_);
    counts_.failures += 1;
  }
  if (setup_.report == nullptr) return;
  JsonLine line("failure", wallClockNow());
  write(line.number("command", id_).text("path", path).text("message", message).done());
}

WorkCounts CommandLog::counts() const {
  std::scoped_lock guard(mutex_);
  return counts_;
}

void printPerFile(const CommandLog* log, const std::string& line) {
  if (log == nullptr || !log->quiet()) mPrint(line);
}
