#include "engine/filters.h"

#include <re2/re2.h>

#include <string_view>

namespace {

// The length of the valid UTF-8 sequence that starts at s[i], or 0 if none does (a stray
// continuation byte, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
size_t utf8Length(std::string_view s, size_t i) {
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const auto follows = [&](size_t k, uint8_t lo, uint8_t hi) {
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  if (b >= 0xc2 && b <= 0xdf) return follows(i + 1, 0x80, 0xbf) ? 2 : 0;
  if (b >= 0xe0 && b <= 0xef) {
    const uint8_t lo = b == 0xe0 ? 0xa0 : 0x80, hi = b == 0xed ? 0x9f : 0xbf;
    return follows(i + 1, lo, hi) && follows(i + 2, 0x80, 0xbf) ? 3 : 0;
  }
  if (b >= 0xf0 && b <= 0xf4) {
    const uint8_t lo = b == 0xf0 ? 0x90 : 0x80, hi = b == 0xf4 ? 0x8f : 0xbf;
    return follows(i + 1, lo, hi) && follows(i + 2, 0x80, 0xbf) && follows(i + 3, 0x80, 0xbf) ? 4
                                                                                              : 0;
  }
  return 0;
}

// The text that the include and exclude expressions search: the path itself when it is
// valid UTF-8; otherwise a copy in `scratch` in which every byte that starts no valid
// sequence stands as U+FFFD. The expressions work on UTF-8 text, where "." and negated
// classes never match a stray byte: a name in another encoding would otherwise fail to
// match "photos/.*" or "[^/]*$", and such a file would be left out without a word.
std::string_view matchText(const std::string& path, std::string& scratch) {
  size_t i = 0;
  while (i < path.size()) {
    const size_t n = utf8Length(path, i);
    if (n == 0) break;
    i += n;
  }
  if (i == path.size()) return path;
  scratch.assign(path, 0, i);
  while (i < path.size()) {
    const size_t n = utf8Length(path, i);
    if (n == 0) {
      scratch += "\xef\xbf\xbd";
      i += 1;
    } else {
      scratch.append(path, i, n);
      i += n;
    }
  }
  return scratch;
}

}  // namespace

bool passesFilters(const File& file, const Settings& settings) {
  if (settings.onlyBefore && !(file.modTime < *settings.onlyBefore)) return false;
  if (settings.onlyAfter && file.modTime < *settings.onlyAfter) return false;
  if (!settings.include && !settings.exclude) return true;
  std::string scratch;
  const std::string_view text = matchText(file.path, scratch);
  if (settings.include && !RE2::PartialMatch(text, *settings.include)) return false;
  if (settings.exclude && RE2::PartialMatch(text, *settings.exclude)) return false;
  return true;
}
