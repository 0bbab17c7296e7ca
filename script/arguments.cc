/*
 * Parses the arguments that follow a command word in the word list of the script. Directory lists
 * are joined by "and" and cleaned with cleanPath, while a single argument is kept as typed. A
 * missing word becomes a ScriptError with status 3 instead of a read past the end.
 */
#include "script/arguments.h"

#include "tree/paths.h"

namespace {

ScriptError notEnoughArguments(std::string_view command) {
  return {"Not enough arguments for '" + std::string(command) + "'.", 3};
}

}  // namespace

// `pos` must index the command word, since words.size() - pos - 1 is unsigned and counts the words
// after it.
bool takeDirectoryArguments(const std::vector<std::string>& words, size_t pos, bool withTarget,
                            DirectoryArguments& out, ScriptError& err) {
  // The copy commands share one message, whichever of them it was.
  const std::string_view name = withTarget ? "scancopynew" : std::string_view(words[pos]);
  const size_t needed = withTarget ? 2 : 1;
  if (words.size() - pos - 1 < needed) {
    err = notEnoughArguments(name);
    return false;
  }
  out = DirectoryArguments{};
  out.dirs.push_back(cleanPath(words[pos + 1]));
  size_t i = pos + 2;
  // An "and" joins a directory only when a word follows it, so a last "and" is left for the caller
  // as the next command word.
  while (i + 1 < words.size() && words[i] == "and") {
    out.dirs.push_back(cleanPath(words[i + 1]));
    i += 2;
  }
  if (withTarget) {
    // The list may use up the words meant for the target, which the first count cannot see; this
    // second check catches that.
    if (i >= words.size()) {
      err = notEnoughArguments(name);
      return false;
    }
    out.target = cleanPath(words[i]);
    ++i;
  }
  out.next = i;
  return true;
}

bool takeArgument(const std::vector<std::string>& words, size_t pos, std::string& out,
                  ScriptError& err) {
  if (pos + 1 >= words.size()) {
    err = notEnoughArguments(words[pos]);
    return false;
  }
  out = words[pos + 1];
  return true;
}
