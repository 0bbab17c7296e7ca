#pragma once
// The help text, printed when the script is empty or is the single word "-h" or "--help",
// and the version line, printed for the single word "--version".

#include <string_view>

// The whole help text: no line longer than 80 characters, ending with a line feed.
std::string_view helpText();

// "twinsel " and the project's version, ending with a line feed.
std::string_view versionLine();
