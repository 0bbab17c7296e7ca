#pragma once
// The commands that read the backup catalog: restore, versions, runs and the checks of the
// copies. Each needs a catalog named before it, waits for every command before it, and
// runs alone.

#include <string>

#include "script/arguments.h"
#include "script/command_table.h"
#include "script/launch.h"

// Fails with "There is no catalog for '" + command + "': name one with \"catalog FILE\"
// before it." and status 3 where `pass` has no catalog.
bool requireCatalog(const Pass& pass, const Command& command, ScriptError& err);

// restore DIR TARGET (both cleaned), versions DIR, runs, checkcopies and checkcopiesquick.
void launchRestore(Pass& pass, const std::string& dir, const std::string& target);
void launchVersions(Pass& pass, const std::string& dir);
void launchRuns(Pass& pass);
void launchCheckCopies(Pass& pass, const Command& command);
