#pragma once
// Taking the arguments of a command from the script: the checks that enough words follow,
// the "and" lists of directories with their lexical cleaning, and file names as typed.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A script error: the one line printed and the exit status (1, 3 or 4).
struct ScriptError {
  std::string message;
  int status = 0;
};

// The arguments of a directory command, and the position of the next command word.
struct DirectoryArguments {
  std::vector<std::string> dirs;  // cleaned, at least one
  std::string target;             // cleaned; copy commands only
  size_t next = 0;
};

// Takes the directory list of the command `words[pos]`, and its target when `withTarget`:
// the word after the command, then every word after an "and" that has a word after it,
// then (copy commands) the word after the list, whatever it is. Fails with "Not enough
// arguments for '...'." and status 3 when words are missing; the four copy commands all
// name 'scancopynew' there.
bool takeDirectoryArguments(const std::vector<std::string>& words, size_t pos, bool withTarget,
                            DirectoryArguments& out, ScriptError& err);

// Takes the single argument of the command `words[pos]`, exactly as typed. Fails with
// "Not enough arguments for '" + command + "'." and status 3 when the script ends first.
bool takeArgument(const std::vector<std::string>& words, size_t pos, std::string& out,
                  ScriptError& err);
