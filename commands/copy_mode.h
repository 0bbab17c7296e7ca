#pragma once
// The per-file decision of the copy commands (copynew, copyallnew, scancopynew,
// scancopyallnew).

#include <shared_mutex>
#include <string>

#include "commands/command_work.h"
#include "engine/records.h"

// The per-file decision of a copy command for the file `file`, taken with its key: copies it unless
// the seen table holds its content (looked up under the read side of `seenLock`) or, with
// `firstCopyOnly`, this command copied that content already. A file enters `work.local`
// only under the content its copy put on the target: a copy that failed in nonstop mode
// counts as nothing, so the next file with that content is tried, and no state file claims
// it.
// A content in `work.backedUp` (an intact copy that the catalog knows of) counts as seen;
// a copy placed on disk joins `work.placed`.
// Its actions join `work.pending` either way.
void decideCopy(const FileAndDir& file, const SeenTable& seen, std::shared_mutex& seenLock,
                const std::string& copyTarget, bool firstCopyOnly, const Settings& settings,
                CommandWork& work);
