#include "console/console.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "sys/sys.h"

namespace {

// The console lock: guards standard output, one line at a time. Never destroyed, so a task
// may still print while the process ends.
std::mutex& consoleLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

void mPrint(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::scoped_lock guard(consoleLock());
  writeStdout(out);
}

void writeRaw(std::string_view text) {
  std::scoped_lock guard(consoleLock());
  writeStdout(text);
}

void panic(const std::string& message) { throw Panic(message); }

void handlePanic() {
  std::string message;
  try {
    throw;
  } catch (const Panic& p) {
    message = p.what();
  } catch (const std::bad_alloc&) {
    message = "Out of memory.";
  } catch (const std::exception& e) {
    message = std::string("Unexpected error: ") + e.what();
  } catch (...) {
    message = "Unexpected error.";
  }
  // The console lock is kept until the process has ended, so that no other task's line
  // follows the fatal one.
  message.push_back('\n');
  consoleLock().lock();
  writeStdout(message);
  exitProcess(100);
}

void exitProcess(int status) { std::_Exit(status); }
