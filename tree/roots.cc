/*
 * Makes typed roots absolute and relates the paths the walk forms to them. rootLocation climbs
 * through the parents until realPath succeeds, then adds back the unresolved tail. pathBelowRoot
 * returns a view into `path`, which absoluteBelow appends to the root's absolute form.
 */
#include "tree/roots.h"

#include "sys/sys.h"
#include "tree/paths.h"

std::string absoluteIn(const std::string& cwd, const std::string& path) {
  // An empty path joins to cwd itself, since cleaning drops the trailing slash.
  return path.empty() || path[0] != '/' ? joinPath(cwd, path) : cleanPath(path);
}

std::string rootLocation(const std::string& cwd, const std::string& root) {
  const std::string abs = absoluteIn(cwd, root);
  if (abs == "/") return abs;
  // The longest existing ancestor is resolved; the rest is kept as written.
  std::string rest = lastElement(abs);
  // For "/t/L/sub/new/x", with realPath failing on "/t/L/sub/new" and resolving "/t/L/sub" to
  // "/t/A/sub", rest grows to "new/x" and the result is "/t/A/sub/new/x".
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

std::optional<std::string_view> pathBelowRoot(std::string_view root, std::string_view path) {
  if (path == root) return std::string_view();
  if (root == ".") {
    if (path.empty() || path[0] == '/' || path == ".." || path.starts_with("../")) {
      return std::nullopt;
    }
    return path;
  }
  if (root == "/") {
    if (path.size() < 2 || path[0] != '/') return std::nullopt;
    return path.substr(1);
  }
  // The length check also rejects "root/", which has nothing after the slash.
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') {
    return std::nullopt;
  }
  return path.substr(root.size() + 1);
}

std::string absoluteBelow(const std::string& root, const std::string& absRoot,
                          const std::string& path) {
  const std::optional<std::string_view> below = pathBelowRoot(root, path);
  if (absRoot.empty() || !below) return "";
  if (below->empty()) return absRoot;
  std::string out;
  out.reserve(absRoot.size() + 1 + below->size());
  out += absRoot;
  if (absRoot != "/") out += '/';
  out += *below;
  return out;
}
