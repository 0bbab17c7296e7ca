#pragma once
// Lexical path handling: paths are byte strings with "/" as the separator, and nothing here
// looks at the file system.

#include <string>
#include <string_view>

// The shortest equivalent path by lexical processing: runs of "/" become one, "." elements
// go, ".." elements go together with the element before them (and directly after the root),
// a trailing "/" goes unless the path is "/", and an empty result is ".".
std::string cleanPath(std::string_view path);

// `dir` + "/" + `name`, cleaned.
std::string joinPath(std::string_view dir, std::string_view name);

// The last element of `path`, which names the entry within its directory.
const char* lastElement(const std::string& path);

// The path without its last element, cleaned: "/a" gives "/", "/" gives "/", "a" gives ".".
std::string parentOf(std::string_view path);

// Whether `path` lies strictly below `dir`; both are clean, both absolute or both relative.
bool isInside(const std::string& path, const std::string& dir);
