/*
 * Turns the script's work commands into tasks. Each launch function first notes in pass.needs,
 * when that is set, what the command needs. It then builds the start and finishing lines and a
 * CommandLog, and hands a Work closure to launchWork. launchWork waits for conflicting commands
 * and raises the command's counter. In the validation pass it lowers the counter again at once. In
 * the execution pass it prints the start line and starts a task; the task's finisher prints the
 * finishing line and lowers the counter. The closures hold their own shared pointers to the seen
 * table and its lock.
 */
#include "script/launch.h"

#include <utility>

#include "commands/process_directory.h"
#include "console/console.h"
#include "statefile/state_file.h"
#include "tasks/tasks.h"

// Returns null in the validation pass, where launchWork never touches the log.
std::shared_ptr<CommandLog> commandLog(const Pass& pass, std::string_view name, CommandMode mode,
                                       std::vector<std::string> dirs, std::string target,
                                       std::string file) {
  if (!pass.execute) return nullptr;
  CommandLog::Setup setup;
  setup.name = name;
  setup.mode = mode;
  setup.quiet = pass.settings.quiet;
  setup.summary = pass.settings.summary;
  setup.dryRun = pass.settings.dryRun;
  setup.report = pass.settings.report;
  setup.dirs = std::move(dirs);
  setup.target = std::move(target);
  setup.file = std::move(file);
  return std::make_shared<CommandLog>(pass.run, std::move(setup));
}

void launchWork(Pass& pass, CounterClass counter, const std::string& start,
                const std::string& finish, Work work, std::shared_ptr<CommandLog> log) {
  waitForConflicts(*pass.counters, counter);
  counterOf(*pass.counters, counter).add();
  // Adding and then lowering the counter right away leaves it where it was for the waits that
  // follow in the validation pass.
  if (!pass.execute) {
    counterOf(*pass.counters, counter).done();
    return;
  }
  mPrint(start);
  log->started();
  // The counter stays raised until the work calls this finisher, so waits on that counter class
  // last until the task has printed its finishing line.
  std::function<void()> finisher = [counters = pass.counters, counter, finish, log] {
    // The summary goes out with the finishing line, in one write.
    mPrint(log->finished(finish));
    counterOf(*counters, counter).done();
  };
  startTask([work = std::move(work), finisher = std::move(finisher)] { work(finisher); });
}

void launchDirectoryCommand(Pass& pass, const Command& command, std::vector<std::string> dirs,
                            std::string target) {
  if (pass.needs != nullptr) {
    pass.needs->directoryCommand(dirs, !target.empty(), command.cleanup, pass.settings.dryRun);
  }
  const std::string start = startLine(command, dirs, target);
  const std::string finish = finishingLine(command, dirs);
  // A target means copy mode even for a command that also cleans up, so scancopynew logs as a
  // copy.
  const CommandMode mode = !target.empty() ? CommandMode::copy
                           : command.cleanup ? CommandMode::cleanup
                                             : CommandMode::scan;
  // The task gets a copy of the settings, so settings commands later in the script do not change a
  // command that is already launched; the log is set in this copy only.
  Settings settings = pass.settings;
  settings.log = commandLog(pass, command.name, mode, dirs, target, "");
  std::shared_ptr<CommandLog> log = settings.log;
  launchWork(
      pass, command.counter, start, finish,
      [dirs = std::move(dirs), target = std::move(target), seen = pass.seen,
       seenLock = pass.seenLock, settings = std::move(settings), stats = pass.stats,
       census = pass.census, addToSeen = command.addToSeen, cleanup = command.cleanup,
       firstCopyOnly = command.firstCopyOnly](std::function<void()> finisher) {
        processDirectory(dirs, seen, std::move(finisher), *seenLock, addToSeen, cleanup, target,
                         firstCopyOnly, settings, *stats, census);
      },
      std::move(log));
}

void launchSave(Pass& pass, const std::string& file) {
  // Save, load and compare all report to needs the same way, as state-file commands.
  if (pass.needs != nullptr) pass.needs->stateFileCommand();
  launchWork(
      pass, CounterClass::save, "Saving state to file " + file + "...",
      "Finishing saving state to " + file + ".",
      [file, seen = pass.seen, seenLock = pass.seenLock,
       dryRun = pass.settings.dryRun](std::function<void()> finisher) {
        saveToFile(file, seen, *seenLock, dryRun, std::move(finisher));
      },
      commandLog(pass, "save", CommandMode::stateFile, {}, "", file));
}

void launchLoad(Pass& pass, const std::string& file) {
  if (pass.needs != nullptr) pass.needs->stateFileCommand();
  launchWork(
      pass, CounterClass::load, "Loading state from file " + file + "...",
      "Finished loading state from " + file + ".",
      [file, seen = pass.seen, seenLock = pass.seenLock](std::function<void()> finisher) {
        loadFromFile(file, seen, std::move(finisher), *seenLock);
      },
      commandLog(pass, "load", CommandMode::stateFile, {}, "", file));
}

void launchCompare(Pass& pass, const Command& command, const std::string& file) {
  if (pass.needs != nullptr) pass.needs->stateFileCommand();
  launchWork(
      pass, CounterClass::save, "Comparing to state in file " + file + "...",
      "Finished comparing to state in file " + file + ".",
      [file, seen = pass.seen, seenLock = pass.seenLock, both = command.showBoth,
       fileOnly = command.showFileOnly,
       seenOnly = command.showSeenOnly](std::function<void()> finisher) {
        compareWithFile(file, seen, std::move(finisher), *seenLock, both, fileOnly, seenOnly);
      },
      commandLog(pass, command.name, CommandMode::stateFile, {}, "", file));
}
