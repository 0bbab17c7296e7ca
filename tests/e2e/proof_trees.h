#pragma once
// Trees for the crash and fault tests: built again before every run, and checked afterwards
// for the promise that a cleanup never loses, changes or doubles a file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/harness.h"

namespace proof {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;
using Files = std::map<std::string, std::string>;  // relative path -> contents

inline const std::string dups = "-Twinsel-duplicates";

// A tree that is built again before every run.
struct Tree {
  Files files;
  std::map<std::string, uint32_t> fileModes;  // relative; the others keep the default
  Lines readOnlyDirs;                         // relative; mode 0555 once the files are in
};

inline void buildTree(const std::string& dir, const Tree& tree) {
  for (const auto& [rel, contents] : tree.files) writeFile(dir + "/" + rel, contents);
  for (const auto& [rel, mode] : tree.fileModes) setMode(dir + "/" + rel, mode);
  for (const std::string& rel : tree.readOnlyDirs) setMode(dir + "/" + rel, 0555);
}

inline void removeTree(const std::string& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(dir, ec);
  if (ec) ADD_FAILURE() << "cannot remove " << dir << ": " << ec.message();
}

inline std::string octal(uint32_t mode) {
  std::ostringstream out;
  out << std::oct << mode;
  return out.str();
}

// Bytes that differ from file to file and do not compress into one pattern.
inline std::string noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2'654'435'761u + 1;
  for (char& c : out) {
    x = x * 1'664'525u + 1'013'904'223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// About three hundred files in directories up to four deep, most of them one of forty
// contents and some unique, five directly in the root; every directory whose name ends in
// "1" is read-only, some of them inside others.
inline Tree duplicatesTree() {
  Tree t;
  std::set<std::string> dirs;
  for (int i = 0; i < 300; ++i) {
    std::string dir = "a" + std::to_string(i % 5);
    if (i % 3 != 0) dir += "/b" + std::to_string(i % 4);
    if (i % 7 == 0) dir += "/c" + std::to_string(i % 2) + "/d";
    const std::string contents =
        i % 10 == 9 ? "unique " + std::to_string(i) : "content " + std::to_string(i % 40);
    t.files[dir + "/f" + std::to_string(i)] = contents + "\n";
    for (std::string d = dir;;) {
      dirs.insert(d);
      const size_t slash = d.find_last_of('/');
      if (slash == std::string::npos) break;
      d.resize(slash);
    }
  }
  for (int i = 0; i < 5; ++i) {
    t.files["top" + std::to_string(i)] = "content " + std::to_string(i * 3) + "\n";
  }
  for (const std::string& d : dirs) {
    if (d.back() == '1') t.readOnlyDirs.push_back(d);
  }
  return t;
}

// Problems with a tree after a cleanup: every file of `original` must be at its own path
// below `r` or at its mirrored path in the duplicates tree, never both, with its contents,
// and no other file may appear. Once `finished`, each content is left once below `r`.
inline Lines cleanupProblems(const Files& original, const std::string& r, bool finished) {
  Lines problems;
  const Files inRoot = filesBelow(r), inDuplicates = filesBelow(r + dups);
  for (const auto& [rel, contents] : original) {
    const auto here = inRoot.find(rel), moved = inDuplicates.find(rel);
    if (here == inRoot.end() && moved == inDuplicates.end()) {
      problems.push_back(rel + " is lost");
    } else if (here != inRoot.end() && moved != inDuplicates.end()) {
      problems.push_back(rel + " is in both trees");
    } else if ((here != inRoot.end() ? here : moved)->second != contents) {
      problems.push_back(rel + " has changed");
    }
  }
  for (const Files* tree : {&inRoot, &inDuplicates}) {
    for (const auto& [rel, contents] : *tree) {
      if (!original.contains(rel)) problems.push_back(rel + " has appeared");
    }
  }
  if (finished) {
    std::map<std::string, int> left;
    for (const auto& [rel, contents] : inRoot) ++left[contents];
    for (const auto& [rel, contents] : original) {
      if (left[contents] != 1) {
        problems.push_back(std::to_string(left[contents]) + " files with the contents of " + rel +
                           " are left in the tree");
      }
    }
  }
  return problems;
}

}  // namespace proof
