#include "script/interpreter.h"

int run(const std::vector<std::string>& words, bool reportProgress) {
  (void)words;
  (void)reportProgress;
  return 0;
}
