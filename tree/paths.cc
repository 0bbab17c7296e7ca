/*
 * Cleans paths by string work alone, and derives joining, parents, last elements and containment
 * from that clean form. cleanPath copies a path that isClean accepts; any other path is split on
 * "/", resolved on a stack of elements and rebuilt. joinPath and parentOf clean their result,
 * while lastElement and isInside do no cleaning and rely on clean input.
 */
#include "tree/paths.h"

#include <vector>

namespace {

// Whether cleaning leaves `path` as it is: no empty, "." or ".." element, and no slash at
// its end unless it is the root. Most paths the program forms are clean already.
bool isClean(std::string_view path) {
  if (path.empty()) return false;
  if (path == "/") return true;
  if (path.back() == '/') return false;
  // The bound lets the last element, which ends at path.size(), be read; a trailing slash was
  // rejected above, so no empty last element is left.
  for (size_t i = path.front() == '/' ? 1 : 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == "." || part == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (isClean(path)) return std::string(path);
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it but never a ".." already kept: "a/../.." pops "a", finds
      // the stack empty and keeps "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a leading ".." of a relative path stays
      }  // ".." directly after the root is dropped
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Only a relative path whose elements all cancel ends empty, as "a/.." does; a rooted one still
  // holds "/".
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return cleanPath(joined);
}

// The pointer aims into the buffer of `path`, so it is valid only while `path` lives unchanged;
// "/" gives the empty string.
const char* lastElement(const std::string& path) {
  const size_t slash = path.rfind('/');
  return path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

std::string parentOf(std::string_view path) {
  const std::string clean = cleanPath(path);
  const size_t slash = clean.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

bool isInside(const std::string& path, const std::string& dir) {
  if (dir == "/") return path.size() > 1 && path[0] == '/';
  if (dir == ".") return path != "." && path[0] != '/' && path != ".." && !path.starts_with("../");
  // Checking the byte after the prefix keeps "/ab" outside "/a".
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         path[dir.size()] == '/';
}
