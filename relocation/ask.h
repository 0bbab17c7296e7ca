#pragma once
// The interactive choice of the copy to keep, under the keep policy "ask".

#include <istream>
#include <string>
#include <unordered_set>

#include "engine/records.h"

// Decides which of two files with the same content stays: 0 keeps `newFile` (move the
// earlier one), 1 keeps both, 2 keeps `earlier` (move the new one). Decides from
// `keptDirectories` and `alwaysKept` when they settle it, else asks on the console and reads
// the answer, one line, from `in`, holding the Stats lock for the whole dialogue.
int ask(const FileAndDir& newFile, const FileAndDir& earlier,
        std::unordered_set<std::string>& keptDirectories, Stats& stats,
        std::unordered_set<Digest, DigestHash>& alwaysKept, std::istream& in);
