#include "tree/duplicates_tree.h"

namespace {

const char* const duplicatesSuffix = "-Twinsel-duplicates";

}  // namespace

std::string duplicatesTreePath(const std::string& root, const std::string& file) {
  // "/" already ends in the separator: its duplicates get one directory of their own.
  if (root == "/") {
    if (file.size() > 1 && file.front() == '/') return "/" + std::string(duplicatesSuffix) + file;
    return file;
  }
  if (file.size() > root.size() && file.compare(0, root.size(), root) == 0) {
    return root + duplicatesSuffix + file.substr(root.size());
  }
  return file;
}
