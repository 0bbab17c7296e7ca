#pragma once
// Console output and the fatal-error path. Every message of the program goes through
// mPrint; every fatal error is a Panic that unwinds to handlePanic.

#include <stdexcept>
#include <string>
#include <string_view>

// Writes `line` and one line feed to standard output under the console lock, so lines of
// concurrent tasks never mix. Write errors are ignored. The console lock is taken only
// here and nothing else is locked while it is held.
void mPrint(std::string_view line);

// A fatal error: its message is printed as one line and the program ends with status 100.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message) : std::runtime_error(message) {}
};

// Raises a fatal error with `message`.
[[noreturn]] void panic(const std::string& message);

// Call only inside a catch block, as the first thing a task's top-level function does with
// an escaping exception: prints its message (a Panic's text, or a description of any other
// exception) as one line, flushes, and ends the process at once with status 100.
[[noreturn]] void handlePanic();

// Ends the process with `status` without running static destructors, which other tasks
// may still be using.
[[noreturn]] void exitProcess(int status);

// Writes `text` to standard output unchanged, under the console lock. Used only for the
// help text.
void writeRaw(std::string_view text);
