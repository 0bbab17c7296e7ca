#pragma once
// Launching work commands: the per-pass objects they share, and the launch procedure that
// every work command follows.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/records.h"
#include "engine/walk/count_walk.h"
#include "report/command_log.h"
#include "script/command_table.h"
#include "script/scheduling.h"

// The objects of one pass over the script. Tasks share the seen table, its lock, the counters
// and the Stats record through these pointers, so each lives as long as the last task that
// uses it, whatever becomes of the interpreter's frame.
struct Pass {
  bool execute = false;  // false: the validation pass, which prints only errors
  std::shared_ptr<SeenTable> seen = std::make_shared<SeenTable>();
  std::shared_ptr<std::shared_mutex> seenLock = std::make_shared<std::shared_mutex>();
  std::shared_ptr<TaskCounters> counters = std::make_shared<TaskCounters>();
  Settings settings;
  std::shared_ptr<Stats> stats;  // one for the whole run
  // Validation pass: what the script's commands need, noted as they are read (may be null).
  std::shared_ptr<DigestNeeds> needs;
  // Execution pass: the sizes counted before the first command, or null to hash every file.
  std::shared_ptr<const RunCensus> census;
  // Whether a catalog was named before: the validation pass opens none.
  bool catalogNamed = false;
  // What the run says it did: command numbers, totals, report files.
  std::shared_ptr<RunRecord> run = std::make_shared<RunRecord>();
};

// The work of a command, run in its own task; it calls the finisher last on every normal
// exit.
using Work = std::function<void(std::function<void()> finisher)>;

// The launch procedure: waits until no conflicting command runs, counts the command in its
// counter, prints `start` and starts `work` in a task of its own with a finisher that
// prints `finish` and then takes the command off the counter. Returns without waiting for
// the task. In the validation pass the counter is raised and lowered at once, and nothing
// is printed or started. The command's `log` writes its start and end events, and gives
// the finisher the summary line to print after `finish`.
void launchWork(Pass& pass, CounterClass counter, const std::string& start,
                const std::string& finish, Work work, std::shared_ptr<CommandLog> log);

// The log of a command launched in the execution pass; none in the validation pass.
std::shared_ptr<CommandLog> commandLog(const Pass& pass, std::string_view name, CommandMode mode,
                                       std::vector<std::string> dirs, std::string target,
                                       std::string file);

// The seven directory commands, with the settings of `pass` as their snapshot.
void launchDirectoryCommand(Pass& pass, const Command& command, std::vector<std::string> dirs,
                            std::string target);

// save, load and the compare commands, with the file name as typed.
void launchSave(Pass& pass, const std::string& file);
void launchLoad(Pass& pass, const std::string& file);
void launchCompare(Pass& pass, const Command& command, const std::string& file);
