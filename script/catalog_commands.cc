/*
 * Launches the catalog commands as queued work through launchWork. Each lambda keeps its own
 * copies of its arguments and of the pass settings, opens nothing itself and uses
 * settings.catalog. Errors raised with panic inside the lambda go to handlePanic, and the finisher
 * runs only when the body reaches its end. restore and versions first find, from the catalog's run
 * rows, the root holding the asked directory with rootHolding. restore then takes one run with
 * chooseRun, and versions prints every version row under that root.
 */
#include "script/catalog_commands.h"

#include <map>
#include <utility>
#include <vector>

#include "catalog/catalog_session.h"
#include "catalog/check_copies.h"
#include "catalog/restore.h"
#include "console/console.h"
#include "engine/filters.h"
#include "script/timestamp.h"
#include "tree/mirrored_dirs.h"

namespace {

// Gives the run id and its start time, the form every line of these commands uses to name a run.
std::string runText(const RunRow& run) {
  return "run " + std::to_string(run.id) + " of " + formatTimestamp(run.started);
}

// The root that holds `absDir` and the run a restore of it takes; a fatal error where there
// is none.
std::pair<RunRow, std::pair<std::string, std::string>> runFor(Catalog& catalog,
                                                              const std::string& absDir,
                                                              const Settings& settings) {
  // Each failure here calls panic, so a caller only ever gets back a run that exists. `below` is
  // the part of absDir under the chosen root.
  std::vector<RunRow> runs;
  std::string err;
  if (!catalog.runs(runs, err)) panic("Error while reading the catalog " + catalog.path() + ": " + err);
  std::string root, below;
  if (!rootHolding(runs, absDir, root, below)) {
    panic("No run of the catalog " + catalog.path() + " backed up " + absDir + ".");
  }
  // asOf and fromRun come from the asof and fromrun commands; the message below tells apart "no
  // such run number" from "no finished run", with or without the time limit.
  const std::optional<RunRow> run = chooseRun(runs, root, settings.asOf, settings.fromRun);
  if (!run) {
    panic(settings.fromRun ? "The catalog " + catalog.path() + " holds no run " +
                                 std::to_string(*settings.fromRun) + " of " + root + "."
                           : "The catalog " + catalog.path() + " holds no finished run of " +
                                 root + (settings.asOf ? " before that time." : "."));
  }
  return {*run, {root, below}};
}

// The lines of `versions` for the rows of one root, by path.
void printVersions(Catalog& catalog, const std::vector<RunRow>& runs,
                   const std::vector<VersionRow>& rows, const Settings& settings) {
  // Maps run ids to their rows so that each version's first run can be printed with its start
  // time. The pointers are only valid while `runs` lives.
  std::map<int64_t, const RunRow*> byId;
  for (const RunRow& r : runs) byId[r.id] = &r;
  // Only include and exclude are copied, so the other filter settings such as onlybefore stay at
  // their defaults here.
  Settings filters;
  filters.include = settings.include;
  filters.exclude = settings.exclude;
  for (size_t i = 0; i < rows.size(); ++i) {
    const VersionRow& v = rows[i];
    if (v.entry.directory) continue;
    // Rebuilds the absolute path. An empty path is the root itself, and a root of "/" avoids a
    // double slash: root "/" and path "etc/x" give "/etc/x", while root "/home" gives
    // "/home/etc/x".
    const std::string path = v.path.empty() ? v.root : (v.root == "/" ? "" : v.root) + "/" + v.path;
    File probe;
    probe.path = path;
    probe.modTime = v.entry.modTime;
    if (!passesFilters(probe, filters)) continue;
    // When no run row has the first-run id, "run ?" is printed in its place.
    const auto first = byId.find(v.firstRun);
    std::string line = path + ": " + std::to_string(v.entry.size) + " bytes, modified " +
                       formatTimestamp(v.entry.modTime) + ", seen from " +
                       (first != byId.end() ? runText(*first->second) : "run ?");
    // A set lastRun means this version ended. Without it the version is still current, and the
    // line ends in " on".
    if (v.lastRun) {
      // The last run over the root at or before last_run saw it last.
      const RunRow* last = nullptr;
      const RunRow* gone = nullptr;
      // Among the runs covering this root, `last` ends on the last one in list order with id ≤
      // lastRun, and `gone` is the first one after it. With covering runs 1, 2 and 3 and lastRun
      // 2, this gives "to run 2" and "gone from run 3".
      for (const RunRow& r : runs) {
        bool covers = false;
        for (const std::string& root : r.roots) covers = covers || root == v.root;
        if (!covers) continue;
        if (r.id <= *v.lastRun) last = &r;
        if (r.id > *v.lastRun && gone == nullptr) gone = &r;
      }
      line += " to " + (last != nullptr ? runText(*last) : "run ?");
      // The next row with the same path is a newer version of the file, so the file was changed,
      // not removed. This relies on rows being grouped by path.
      const bool replaced = i + 1 < rows.size() && rows[i + 1].path == v.path;
      if (!replaced && gone != nullptr) line += ", gone from " + runText(*gone) + " on";
    } else {
      line += " on";
    }
    std::vector<CopyRow> copies;
    std::string err;
    if (!catalog.copiesOf(v.entry.digest, copies, err)) {
      panic("Error while reading the catalog " + catalog.path() + ": " + err);
    }
    // Only the first copy row is looked at; the line names it when its damage is intact.
    if (copies.empty() || copies.front().damage != CopyDamage::intact) {
      line += ", no intact copy";
    } else {
      line += ", a copy is " + absolutePathOf(catalog.folder(), copies.front().path);
    }
    mPrint(line + ".");
  }
}

}  // namespace

// The check passes with an open catalog in the settings or with the pass's catalogNamed flag set.
bool requireCatalog(const Pass& pass, const Command& command, ScriptError& err) {
  if (pass.settings.catalog != nullptr || pass.catalogNamed) return true;
  err = {"There is no catalog for '" + std::string(command.name) +
             "': name one with \"catalog FILE\" before it.",
         3};
  return false;
}

// The lambda captures dir, target, settings and stats by value, so commands parsed later cannot
// change what this restore uses. A restore that returns false still calls the finisher but marks
// the stats incomplete.
void launchRestore(Pass& pass, const std::string& dir, const std::string& target) {
  launchWork(pass, CounterClass::both, "Starting the restore of " + dir + " to " + target + "...",
             "Finished the restore of " + dir + ".",
             [dir, target, settings = pass.settings,
              stats = pass.stats](std::function<void()> finisher) {
               try {
                 Catalog& catalog = *settings.catalog;
                 const std::string absDir = absPanic(dir), absTarget = absPanic(target);
                 const auto [run, where] = runFor(catalog, absDir, settings);
                 mPrint("Restoring " + absDir + " as " + runText(run) + " saw it.");
                 if (!restoreTree(catalog, run.id, where.first, where.second, absTarget,
                                  settings)) {
                   stats->incomplete = true;
                 }
                 finisher();
               } catch (...) {
                 handlePanic();
               }
             },
             commandLog(pass, "restore", CommandMode::stateFile, {dir}, target, ""));
}

// Unlike restore, a directory that no run backed up only prints a line and still finishes.
void launchVersions(Pass& pass, const std::string& dir) {
  launchWork(pass, CounterClass::both, "Listing the versions of " + dir + "...",
             "Finished listing the versions of " + dir + ".",
             [dir, settings = pass.settings](std::function<void()> finisher) {
               try {
                 Catalog& catalog = *settings.catalog;
                 const std::string absDir = absPanic(dir);
                 std::vector<RunRow> runs;
                 std::vector<VersionRow> rows;
                 std::string err, root, below;
                 if (!catalog.runs(runs, err)) {
                   panic("Error while reading the catalog " + catalog.path() + ": " + err);
                 }
                 if (rootHolding(runs, absDir, root, below)) {
                   if (!catalog.versionsOf(root, below, rows, err)) {
                     panic("Error while reading the catalog " + catalog.path() + ": " + err);
                   }
                   printVersions(catalog, runs, rows, settings);
                 } else {
                   mPrint("No run of the catalog " + catalog.path() + " backed up " + absDir + ".");
                 }
                 finisher();
               } catch (...) {
                 handlePanic();
               }
             },
             commandLog(pass, "versions", CommandMode::stateFile, {dir}, "", ""));
}

// Each line gives the run's roots joined with " and ". A run is said to have finished only when
// finished is set, and only then is `ended` dereferenced.
void launchRuns(Pass& pass) {
  launchWork(pass, CounterClass::both, "Listing the runs of the catalog...",
             "Finished listing the runs of the catalog.",
             [settings = pass.settings](std::function<void()> finisher) {
               try {
                 Catalog& catalog = *settings.catalog;
                 std::vector<RunRow> runs;
                 std::string err;
                 if (!catalog.runs(runs, err)) {
                   panic("Error while reading the catalog " + catalog.path() + ": " + err);
                 }
                 for (const RunRow& r : runs) {
                   std::string roots;
                   for (const std::string& root : r.roots) {
                     roots += (roots.empty() ? "" : " and ") + root;
                   }
                   mPrint("Run " + std::to_string(r.id) + " of " + formatTimestamp(r.started) +
                          ": " + roots + " to " + absolutePathOf(catalog.folder(), r.target) +
                          (r.finished ? ", finished at " + formatTimestamp(*r.ended) + "."
                                      : ", never finished (interrupted, or still running)."));
                 }
                 finisher();
               } catch (...) {
                 handlePanic();
               }
             },
             commandLog(pass, "runs", CommandMode::stateFile, {}, "", ""));
}

// checkcopies passes readData true and checkcopiesquick passes false, taken from the table entry.
// A check that returns false marks the run incomplete.
void launchCheckCopies(Pass& pass, const Command& command) {
  launchWork(pass, CounterClass::both, "Starting the check of the copies in the catalog...",
             "Finished the check of the copies in the catalog.",
             [readData = command.readData, settings = pass.settings,
              stats = pass.stats](std::function<void()> finisher) {
               try {
                 if (!checkCopies(*settings.catalog, readData)) stats->incomplete = true;
                 finisher();
               } catch (...) {
                 handlePanic();
               }
             },
             commandLog(pass, command.name, CommandMode::stateFile, {}, "", ""));
}
