#pragma once
// The keep policies deepest and shallowest: which of two copies of one content stays.

#include <string>

#include "engine/records.h"

// The depth of a file below the root under which it was found: the number of "/" in the
// file's absolute, clean path minus the number in the root's. A file directly in a root has
// depth 1 (0 when the root is "/"); a root that is itself the file has depth 0.
int depthOf(const std::string& absFile, const std::string& absRoot);

// Whether the new copy stays and the earlier one is moved, under the policy deepest or
// shallowest: the copy the policy prefers by depth stays; between equally deep copies the
// one whose path sorts first byte-wise stays, and of equal paths the earlier one.
bool keepsNewCopy(KeepPolicy policy, int newDepth, int earlierDepth, const std::string& newPath,
                  const std::string& earlierPath);
