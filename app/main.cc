// Program entry: hands the command-line words to the interpreter and ends the process with
// its status.

#include <string>
#include <vector>

#include "console/console.h"
#include "script/interpreter.h"
#include "sys/sys.h"

int main(int argc, char** argv) {
  reserveStandardStreams();  // before anything can open a file
  ignoreFatalSignals();
  creationMask();  // read the mask once, before any task creates files
  int status = 0;
  try {
    status = run(std::vector<std::string>(argv + 1, argv + argc), true);
  } catch (...) {
    handlePanic();
  }
  // Other tasks may still be running; end without static destructors.
  exitProcess(status);
}
