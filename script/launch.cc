#include "script/launch.h"

#include <utility>

#include "app/console.h"
#include "engine/process_directory.h"
#include "script/task.h"
#include "statefile/state_file.h"

void launchWork(Pass& pass, CounterClass counter, const std::string& start,
                const std::string& finish, Work work) {
  waitForConflicts(*pass.counters, counter);
  counterOf(*pass.counters, counter).add();
  if (!pass.execute) {
    counterOf(*pass.counters, counter).done();
    return;
  }
  mPrint(start);
  std::function<void()> finisher = [counters = pass.counters, counter, finish] {
    mPrint(finish);
    counterOf(*counters, counter).done();
  };
  startTask([work = std::move(work), finisher = std::move(finisher)] { work(finisher); });
}

void launchDirectoryCommand(Pass& pass, const Command& command, std::vector<std::string> dirs,
                            std::string target) {
  if (pass.needs != nullptr) {
    // A copy command records what it copied by content: every file needs its digest.
    if (!target.empty()) pass.needs->everyDigest = true;
    pass.needs->directoryCommands.push_back(dirs);
    if (command.cleanup) {
      auto& cleaned = pass.needs->cleanedRoots;
      cleaned.insert(cleaned.end(), dirs.begin(), dirs.end());
      if (!pass.settings.dryRun) pass.needs->moves = true;
    }
  }
  const std::string start = startLine(command, dirs, target);
  const std::string finish = finishingLine(command, dirs);
  launchWork(pass, command.counter, start, finish,
             [dirs = std::move(dirs), target = std::move(target), state = pass.state,
              stateLock = pass.stateLock, settings = pass.settings, stats = pass.stats,
              census = pass.census,
              addToState = command.addToState, cleanup = command.cleanup,
              firstCopyOnly = command.firstCopyOnly](std::function<void()> finisher) {
               processDirectory(dirs, state, std::move(finisher), *stateLock, addToState, cleanup,
                                target, firstCopyOnly, settings, *stats, census);
             });
}

void launchSave(Pass& pass, const std::string& file) {
  if (pass.needs != nullptr) pass.needs->everyDigest = true;  // the file lists every content
  launchWork(pass, CounterClass::save, "Saving state to file " + file + "...",
             "Finishing saving state to " + file + ".",
             [file, state = pass.state, stateLock = pass.stateLock,
              dryRun = pass.settings.dryRun](std::function<void()> finisher) {
               saveToFile(file, state, *stateLock, dryRun, std::move(finisher));
             });
}

void launchLoad(Pass& pass, const std::string& file) {
  if (pass.needs != nullptr) pass.needs->everyDigest = true;  // loaded contents have no size
  launchWork(
      pass, CounterClass::load, "Loading state from file " + file + "...",
      "Finished loading state from " + file + ".",
      [file, state = pass.state, stateLock = pass.stateLock](std::function<void()> finisher) {
        loadFromFile(file, state, std::move(finisher), *stateLock);
      });
}

void launchCompare(Pass& pass, const Command& command, const std::string& file) {
  if (pass.needs != nullptr) pass.needs->everyDigest = true;  // it shows digests of the state
  launchWork(pass, CounterClass::save, "Comparing to state in file " + file + "...",
             "Finished comparing to state in file " + file + ".",
             [file, state = pass.state, stateLock = pass.stateLock, both = command.showBoth,
              fileOnly = command.showFileOnly,
              seenOnly = command.showSeenOnly](std::function<void()> finisher) {
               compareWithFile(file, state, std::move(finisher), *stateLock, both, fileOnly,
                               seenOnly);
             });
}
