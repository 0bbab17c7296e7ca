#include "script/interpreter.h"

#include <memory>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "console/console.h"
#include "copying/copy_new.h"
#include "engine/cache/digest_cache.h"
#include "engine/walk/count_walk.h"
#include "report/command_log.h"
#include "report/report_file.h"
#include "script/arguments.h"
#include "script/catalog_commands.h"
#include "script/command_table.h"
#include "script/help_text.h"
#include "script/launch.h"
#include "script/progress.h"
#include "script/scheduling.h"
#include "script/settings.h"
#include "script/timestamp.h"
#include "sys/sys.h"
#include "tree/mirrored_dirs.h"
#include "tree/paths.h"

namespace {

// Prints `message` in the execution pass only; the validation pass prints only errors.
void tell(const Pass& pass, const std::string& message) {
  if (pass.execute) mPrint(message);
}

// The settings commands that take one argument: threads, include, exclude, onlybefore,
// onlyafter, keep and cache.
bool applySettingWithArgument(Pass& pass, const Command& command, const std::string& arg,
                              ScriptError& err) {
  err.status = 4;
  Settings& settings = pass.settings;
  switch (command.kind) {
    case CommandKind::threads: {
      int threads = 0;
      if (!parseThreads(arg, threads, err.message)) return false;
      tell(pass, threadsMessage(arg, threads));
      settings.threads = threads;
      return true;
    }
    case CommandKind::include:
    case CommandKind::exclude: {
      const bool include = command.kind == CommandKind::include;
      std::shared_ptr<const re2::RE2> re;
      if (!compileExpression(command.name, arg, re, err.message)) return false;
      (include ? settings.include : settings.exclude) = std::move(re);
      tell(pass, include ? "Will be including only files matching " + arg + " from now on."
                         : "Will be excluding files matching " + arg + " from now on.");
      return true;
    }
    case CommandKind::onlybefore:
    case CommandKind::onlyafter: {
      // An age such as 7d counts back from the moment the interpreter gets here.
      Timestamp t;
      if (!parseTimestampParameter(arg, command.name, wallClockNow(), t, err.message)) {
        return false;
      }
      if (command.kind == CommandKind::onlybefore) {
        settings.onlyBefore = t;
        tell(pass,
             "Will be including only files modified strictly before " + formatTimestamp(t) + ".");
      } else {
        settings.onlyAfter = t;
        tell(pass, "Will be including only files modified after or at " + formatTimestamp(t) + ".");
      }
      return true;
    }
    case CommandKind::keep: {
      KeepPolicy policy = KeepPolicy::deepest;
      if (!parseKeepPolicy(arg, policy, err.message)) return false;
      pass.counters->wgBoth.wait();
      settings.keepPolicy = policy;
      tell(pass, policy == KeepPolicy::deepest
                     ? "Scancleanup will be keeping the deepest files from now on."
                     : "Scancleanup will be keeping the shallowest files from now on.");
      return true;
    }
    case CommandKind::cache: {
      // The validation pass looks without creating anything. The execution pass opens the
      // cache, or creates it unless in a dry run; a failure there is a fatal error.
      std::string reason;
      if (!pass.execute) {
        if (checkDigestCache(arg, reason)) return true;
        err.message = cacheErrorLine(arg, reason);
        return false;
      }
      settings.cache = DigestCache::open(arg, !settings.dryRun, reason);
      if (settings.cache == nullptr) panic(cacheErrorLine(arg, reason));
      tell(pass, cacheMessage(arg, settings.dryRun));
      return true;
    }
    case CommandKind::catalog: {
      // As the cache: looked at in the validation pass, opened (or created unless in a dry
      // run) in the execution pass, where a failure is a fatal error.
      const std::string path = absPanic(arg);
      std::string reason;
      pass.catalogNamed = true;
      if (!pass.execute) {
        if (checkCatalog(path, reason)) return true;
        err.message = catalogErrorLine(arg, reason);
        return false;
      }
      settings.catalog = Catalog::open(path, !settings.dryRun, reason);
      if (settings.catalog == nullptr) panic(catalogErrorLine(arg, reason));
      tell(pass, catalogMessage(arg, settings.dryRun));
      return true;
    }
    case CommandKind::asof: {
      Timestamp t;
      if (!parseTimestampParameter(arg, command.name, wallClockNow(), t, err.message)) {
        return false;
      }
      settings.asOf = t;
      settings.fromRun.reset();
      tell(pass, "Will be restoring files as they were before " + formatTimestamp(t) +
                     " from now on.");
      return true;
    }
    case CommandKind::fromrun: {
      int run = 0;
      if (!parseRunNumber(arg, run, err.message)) return false;
      settings.fromRun = run;
      settings.asOf.reset();
      tell(pass, "Will be restoring files as run " + arg + " saw them from now on.");
      return true;
    }
    case CommandKind::report: {
      // The validation pass looks without creating anything, so that a report that cannot
      // be written is refused before anything runs; the execution pass opens it.
      std::string reason;
      if (!pass.execute) {
        if (ReportFile::check(arg, reason)) return true;
        err.message = reportErrorLine(arg, reason);
        return false;
      }
      std::shared_ptr<ReportFile> report = ReportFile::open(arg, reason);
      if (report == nullptr) panic(reportErrorLine(arg, reason));
      pass.run->opened(report);
      settings.report = std::move(report);
      tell(pass, reportMessage(arg));
      return true;
    }
    default:
      break;
  }
  return true;
}

// The commands without arguments.
void applyCommandWithoutArgument(Pass& pass, const Command& command) {
  Settings& settings = pass.settings;
  switch (command.kind) {
    case CommandKind::reset:
      waitForAll(*pass.counters);
      pass.seen = std::make_shared<SeenTable>();
      tell(pass, "State reset.");
      break;
    case CommandKind::wait:
      tell(pass, "Waiting for all commands to finish before continuing...");
      waitForAll(*pass.counters);
      break;
    case CommandKind::ask:
      pass.counters->wgBoth.wait();
      settings.keepPolicy = KeepPolicy::ask;
      tell(pass, "Scancleanup will be asking you which files to keep from now on.");
      break;
    case CommandKind::noinclude:
      settings.include = nullptr;
      tell(pass, "Will not be specifically including any files from now on.");
      break;
    case CommandKind::noexclude:
      settings.exclude = nullptr;
      tell(pass, "Will not be excluding any files from now on.");
      break;
    case CommandKind::dry:
      settings.dryRun = true;
      tell(pass, "Enabling dry-run mode for the commands that follow.");
      break;
    case CommandKind::nonstop:
      settings.nonstop = true;
      tell(pass,
           "Enabling nonstop mode for the commands that follow. Errors while moving or "
           "copying files will not halt the process.");
      break;
    case CommandKind::quiet:
      settings.quiet = true;
      if (pass.execute) pass.stats->quiet = true;
      tell(pass,
           "Will print no line per file from now on, only errors, notices, start and finishing "
           "lines and summaries.");
      break;
    case CommandKind::summary:
      settings.summary = true;
      tell(pass, "Will print a summary after each command from now on.");
      break;
    case CommandKind::dostop:
      settings.nonstop = false;
      tell(pass, "Disabling nonstop mode for the commands that follow.");
      break;
    default:
      break;
  }
}

// A copy command whose target is, or leads to, one of its source directories would take
// each source file for its own copy. Where the target exists when the script is checked, it
// is refused then, with status 4; one made later is refused at the command's first file.
bool refuseCopyIntoSource(const DirectoryArguments& args, ScriptError& err) {
  if (args.target.empty()) return true;
  for (const std::string& dir : args.dirs) {
    if (std::optional<std::string> refusal = sameDirectoryRefusal(dir, args.target)) {
      err = {*refusal, 4};
      return false;
    }
  }
  return true;
}

// Carries out the command at `pos` and moves `pos` past it and its arguments.
bool carryOut(const std::vector<std::string>& words, size_t& pos, Pass& pass, ScriptError& err) {
  const Command* command = findCommand(words[pos]);
  if (command == nullptr) {
    err = {"Unknown command: " + words[pos], 1};
    return false;
  }
  switch (command->kind) {
    case CommandKind::misplacedAnd:
      err = {"You can only use \"and\" after the directories of scan, cleanup or scancleanup.", 1};
      return false;
    case CommandKind::directory: {
      DirectoryArguments args;
      if (!takeDirectoryArguments(words, pos, command->withTarget, args, err)) return false;
      if (!pass.execute && !refuseCopyIntoSource(args, err)) return false;
      pos = args.next;
      launchDirectoryCommand(pass, *command, std::move(args.dirs), std::move(args.target));
      return true;
    }
    case CommandKind::restore:
    case CommandKind::versions: {
      if (!requireCatalog(pass, *command, err)) return false;
      std::string dir, target;
      if (!takeArgument(words, pos, dir, err)) return false;
      if (command->kind == CommandKind::restore) {
        if (!takeArgument(words, pos + 1, target, err)) {
          err.message = "Not enough arguments for 'restore'.";
          return false;
        }
        pos += 3;
        launchRestore(pass, cleanPath(dir), cleanPath(target));
      } else {
        pos += 2;
        launchVersions(pass, cleanPath(dir));
      }
      return true;
    }
    case CommandKind::runs:
    case CommandKind::checkcopies:
      if (!requireCatalog(pass, *command, err)) return false;
      pos += 1;
      if (command->kind == CommandKind::runs) {
        launchRuns(pass);
      } else {
        launchCheckCopies(pass, *command);
      }
      return true;
    case CommandKind::save:
    case CommandKind::load:
    case CommandKind::compare:
    case CommandKind::keep:
    case CommandKind::threads:
    case CommandKind::include:
    case CommandKind::exclude:
    case CommandKind::onlybefore:
    case CommandKind::onlyafter:
    case CommandKind::asof:
    case CommandKind::fromrun:
    case CommandKind::cache:
    case CommandKind::catalog:
    case CommandKind::report: {
      std::string arg;
      if (!takeArgument(words, pos, arg, err)) return false;
      pos += 2;
      if (command->kind == CommandKind::save) {
        launchSave(pass, arg);
      } else if (command->kind == CommandKind::load) {
        launchLoad(pass, arg);
      } else if (command->kind == CommandKind::compare) {
        launchCompare(pass, *command, arg);
      } else {
        return applySettingWithArgument(pass, *command, arg, err);
      }
      return true;
    }
    default:
      pos += 1;
      applyCommandWithoutArgument(pass, *command);
      return true;
  }
}

// One pass over the script; returns 0 or the status of the first error, printed.
// The validation pass notes in `needs` what the script's commands need; the execution pass
// hands `census` to its directory commands.
int runPass(const std::vector<std::string>& words, bool execute, std::shared_ptr<Stats> stats,
            std::shared_ptr<DigestNeeds> needs = nullptr,
            std::shared_ptr<const RunCensus> census = nullptr) {
  Pass pass;
  pass.execute = execute;
  pass.stats = std::move(stats);
  pass.needs = std::move(needs);
  pass.census = std::move(census);
  for (size_t pos = 0; pos < words.size();) {
    ScriptError err;
    if (!carryOut(words, pos, pass, err)) {
      mPrint(err.message);
      return err.status;
    }
  }
  waitForAll(*pass.counters);
  if (execute) {
    const std::string runLine = pass.run->finish(0);
    if (pass.settings.summary) mPrint(runLine);
  }
  tell(pass, "No more commands to execute.");
  // The process ends right after the execution pass: freeing a seen table of millions of
  // entries would only delay that.
  if (execute) static_cast<void>(new std::shared_ptr<SeenTable>(std::move(pass.seen)));
  return 0;
}

}  // namespace

int validateScript(const std::vector<std::string>& words) {
  return runPass(words, false, std::make_shared<Stats>());
}

int run(const std::vector<std::string>& words, bool reportProgress) {
  const ProgressClock::time_point start = ProgressClock::now();
  auto stats = std::make_shared<Stats>();
  if (reportProgress) startProgressReporter(stats, start);
  if (words.empty() || (words.size() == 1 && (words[0] == "-h" || words[0] == "--help"))) {
    writeRaw(helpText());
    return 0;
  }
  if (words.size() == 1 && words[0] == "--version") {
    writeRaw(versionLine());
    return 0;
  }
  auto needs = std::make_shared<DigestNeeds>();
  if (const int status = runPass(words, false, stats, needs); status != 0) return status;
  // Where no command needs the digest of every file, files whose size no other file of the
  // run has are left unread: their sizes are counted before the first command starts.
  std::shared_ptr<const RunCensus> census;
  if (needs->mayLeaveUniqueSizesUnread()) census = censusFor(*needs);
  if (const int status = runPass(words, true, stats, nullptr, std::move(census)); status != 0) {
    return status;
  }
  return stats->incomplete ? 2 : 0;
}
