/*
 * Measures a file's depth by counting slashes, and chooses between two copies first by depth and
 * then by byte order of their paths.
 */
#include "commands/keep_rule.h"

#include <algorithm>

int depthOf(const std::string& absFile, const std::string& absRoot) {
  return static_cast<int>(std::count(absFile.begin(), absFile.end(), '/') -
                          std::count(absRoot.begin(), absRoot.end(), '/'));
}

bool keepsNewCopy(KeepPolicy policy, int newDepth, int earlierDepth, const std::string& newPath,
                  const std::string& earlierPath) {
  const bool deepest = policy == KeepPolicy::deepest;
  // Any policy other than deepest takes the shallowest comparison.
  if (deepest ? earlierDepth < newDepth : newDepth < earlierDepth) return true;
  if (newDepth != earlierDepth) return false;
  // Equal paths return false, so the earlier copy stays.
  return newPath < earlierPath;  // std::string compares bytes as unsigned
}
