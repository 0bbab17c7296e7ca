#pragma once
// The interactive choice of the copy to keep, under the keep policy "ask".

#include <istream>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/records.h"

// The directories offered in the menu, in the order shown: level by level from the farthest
// ancestor down to the files' own directories, the longer list's directory first at each
// level (the new file's when both are as long), and a directory that both lists hold once.
// The lists are the two files' ancestors below their roots, nearest first.
std::vector<std::string> directoryOptions(const std::vector<std::string>& newParents,
                                          const std::vector<std::string>& earlierParents);

// What the interactive choice decided for two copies of one content.
enum class KeepAnswer : uint8_t {
  keepNew,  // the earlier one is moved
  keepBoth,
  keepEarlier,  // the new one is moved
};

// Decides which of two files with the same content stays. Decides from
// `keptDirectories` and `alwaysKept` when they settle it, else asks on the console and reads
// the answer, one line, from `in`, holding the Stats lock for the whole dialogue. Fatal errors
// when the digests differ and when `in` has ended before an answer could be read.
KeepAnswer ask(const FileAndDir& newFile, const FileAndDir& earlier,
               std::unordered_set<std::string>& keptDirectories, Stats& stats,
               std::unordered_set<Digest, DigestHash>& alwaysKept, std::istream& in);
