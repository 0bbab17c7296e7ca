#pragma once
// The command interpreter: reads the script twice (validation, then execution) and
// launches the work commands.

#include <string>
#include <vector>

// Runs the script `words` (the command-line words after the program name) and returns the
// exit status: 0 after the last command has finished (or after the help text or the
// version line), 1, 3 or 4 for a script error found before anything ran. Starts the
// progress reporter when `reportProgress` is true.
int run(const std::vector<std::string>& words, bool reportProgress);

// Runs the validation pass alone over `words`: checks the whole script, prints the first
// error and returns its status (1, 3 or 4), or returns 0 having printed nothing. Launches
// nothing and touches no file.
int validateScript(const std::vector<std::string>& words);
