#pragma once
// The count's walk: the roots of a directory command walked as its hashing walk will walk
// them, with the heads of every regular file read by reader tasks.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sys/sys.h"

// Walks `dirs` as fileWalker does (same roots, same order, same rules for links and
// overlapping roots) and calls `onHead` in the calling task for every regular file met, with
// its size as the walk found it, its path, the hash (headHash) of its head (headSize
// of them, or all of a shorter file), or null if they could not be read, and the status of
// the file as it was read (taken of the open file, or just before the open where many files
// are read together) where it still had the size the walk found (null otherwise). Other
// tasks read them while the walk goes on, so files come in no set order. Prints nothing: a
// failure of the walk leaves out what lies behind it.
using OnHead = std::function<void(int64_t size, std::string path, const uint64_t* head,
                                  const FileInfo* opened)>;
void walkForHeads(const std::vector<std::string>& dirs, const OnHead& onHead);
