#include "tree/roots.h"

#include "sys/sys.h"
#include "tree/paths.h"

std::string absoluteIn(const std::string& cwd, const std::string& path) {
  return path.empty() || path[0] != '/' ? joinPath(cwd, path) : cleanPath(path);
}

std::string rootLocation(const std::string& cwd, const std::string& root) {
  const std::string abs = absoluteIn(cwd, root);
  if (abs == "/") return abs;
  // The longest existing ancestor is resolved; the rest is kept as written.
  std::string rest = lastElement(abs);
  for (std::string p = parentOf(abs);; p = parentOf(p)) {
    std::string real;
    if (realPath(p, real)) return joinPath(real, rest);
    if (p == "/") return abs;
    rest = std::string(lastElement(p)) + "/" + rest;
  }
}

bool treesOverlap(const std::string& a, const std::string& b) {
  return a == b || isInside(a, b) || isInside(b, a);
}

std::string absoluteBelow(const std::string& root, const std::string& absRoot,
                          const std::string& path) {
  if (absRoot.empty()) return "";
  if (path == root) return absRoot;
  std::string_view rest;  // below the root, without a leading "/"
  if (root == ".") {
    if (path.empty() || path[0] == '/' || path == ".." || path.starts_with("../")) return "";
    rest = path;
  } else if (root == "/") {
    if (path.size() < 2 || path[0] != '/') return "";
    rest = std::string_view(path).substr(1);
  } else {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 ||
        path[root.size()] != '/') {
      return "";
    }
    rest = std::string_view(path).substr(root.size() + 1);
  }
  std::string out;
  out.reserve(absRoot.size() + 1 + rest.size());
  out += absRoot;
  if (absRoot != "/") out += '/';
  out += rest;
  return out;
}
