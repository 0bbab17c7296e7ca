#pragma once
// What a run says it did: each work command's counts and events, its summary line and its
// lines in the report file; and the run's totals. Also which lines a quiet command keeps.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "report/summary_text.h"

class ReportFile;

// The kind of work a command does, which decides the items of its summary.
enum class CommandMode { scan, cleanup, copy, stateFile };

// What the whole run shares: the numbers of its commands, their totals, the report files it
// opened and its start.
class RunRecord {
 public:
  RunRecord() : start_(std::chrono::steady_clock::now()) {}
  // The number of the next work command: 1, 2, ...
  int nextCommand();
  // Writes the run's first event to a report file just opened.
  void opened(const std::shared_ptr<ReportFile>& report);
  // Adds the counts of a directory command that has finished.
  void add(const WorkCounts& counts);
  // At the end of the script: writes the event "run_end" with `status` and the totals to
  // every report the run opened, and returns the run summary line.
  std::string finish(int status);

 private:
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;  // guards what follows
  int commands_ = 0;          // numbers given
  int64_t counted_ = 0;       // directory commands added
  WorkCounts totals_;
  std::vector<std::shared_ptr<ReportFile>> reports_;
};

// The log of one work command. The counters may be added to from any task; events are
// written to the report as they happen.
class CommandLog {
 public:
  struct Setup {
    std::string name;  // the command word
    CommandMode mode = CommandMode::scan;
    bool quiet = false;
    bool summary = false;
    bool dryRun = false;
    std::shared_ptr<ReportFile> report;  // or none
    std::vector<std::string> dirs;       // a directory command's directories
    std::string target;                  // a copy command's target
    std::string file;                    // the state file of save, load and compare
  };
  CommandLog(std::shared_ptr<RunRecord> run, Setup setup);

  bool quiet() const { return setup_.quiet; }

  // The event "start", with the command's directories, target or file.
  void started();
  // What the finisher prints: `finishingLine`, then for a directory command with the
  // summary setting a line feed and its summary line. Writes the event "end" with the
  // counts, and adds them to the run's totals.
  std::string finished(const std::string& finishingLine);

  void addConsidered(int64_t files);
  void addBytesRead(int64_t bytes);
  // A duplicate moved (or, in a dry run, to be moved) into the duplicates tree.
  void moved(const std::string& path, const std::string& kept, bool keptLoaded,
             const std::string& target, int64_t size, std::span<const uint8_t> digest);
  // A never-seen file copied (or, in a dry run, to be copied).
  void copied(const std::string& path, const std::string& target, int64_t size,
              std::span<const uint8_t> digest);
  // A target found holding the very bytes of the file already.
  void countedCopy(const std::string& path, const std::string& target, int64_t size,
                   std::span<const uint8_t> digest);
  // A file not copied because its content is held or was copied already.
  void alreadyBackedUp();
  // A file left where it is because it changed after its contents were read; `message` is
  // the line printed.
  void leftChanged(const std::string& path, const std::string& message);
  // A move, copy or read that failed; `message` is the line printed.
  void failed(const std::string& path, const std::string& message);

  WorkCounts counts() const;

 private:
  void write(const std::string& line);
  const std::shared_ptr<RunRecord> run_;
  const Setup setup_;
  const int id_;
  mutable std::mutex mutex_;  // guards counts_
  WorkCounts counts_;
};

// Prints a line about one file (a move, a copy, a removed directory), unless `log` belongs
// to a quiet command. With no log the line is printed.
void printPerFile(const CommandLog* log, const std::string& line);
