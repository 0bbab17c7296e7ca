#include "tree/duplicates_tree.h"

namespace {

const char* const duplicatesSuffix = "-Twinsel-duplicates";

}  // namespace

std::string duplicatesTreeOf(const std::string& root) { return root + duplicatesSuffix; }

std::string duplicatesTreePath(const std::string& root, const std::string& file) {
  // "/" already ends in the separator: its duplicates get one directory of their own.
  if (root == "/") {
    if (file.size() > 1 && file.front() == '/') return duplicatesTreeOf(root) + file;
    return file;
  }
  if (file.size() > root.size() && file.compare(0, root.size(), root) == 0) {
    return duplicatesTreeOf(root) + file.substr(root.size());
  }
  return file;
}
