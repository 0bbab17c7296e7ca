// Fuzzes the validation pass of the command script: the command words, their arguments and
// "and" lists, threads, regular expressions, keep policies and time arguments. The input is
// the script's words, each ended by a NUL byte (a last word may go without one). The pass
// must return 0 having printed nothing, or 1, 3 or 4 having printed its error, and must
// leave the working directory (an empty temporary directory) empty.

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "script/interpreter.h"

namespace {

// Standard output, where the pass prints its error.
int output = -1;

std::vector<std::string> wordsOf(std::string_view input) {
  std::vector<std::string> words;
  while (!input.empty()) {
    const size_t end = input.find('\0');
    words.emplace_back(input.substr(0, end));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  }
  return words;
}

std::string takeOutput() {
  std::string text;
  char buffer[4096];
  ssize_t n;
  off_t at = 0;
  while ((n = pread(output, buffer, sizeof buffer, at)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  require(ftruncate(output, 0) == 0 && lseek(output, 0, SEEK_SET) == 0,
          "standard output can be emptied");
  return text;
}

bool workingDirectoryEmpty() {
  DIR* dir = opendir(".");
  require(dir != nullptr, "the working directory can be listed");
  bool empty = true;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") empty = false;
  }
  closedir(dir);
  return empty;
}

// The status that goes with the message `printed`, or -1 for a message no check prints.
int statusOfMessage(std::string_view printed) {
  struct Kind {
    std::string_view start;
    int status;
  };
  static constexpr Kind kinds[] = {
      {"Unknown command: ", 1},
      {"You can only use \"and\" after the directories of scan, cleanup or scancleanup.\n", 1},
      {"Not enough arguments for '", 3},
      {"Error parsing argument for 'threads': \"", 4},
      {"Threads must be 1 or more.\n", 4},
      {"Error compiling regular expression for '", 4},
      {"Can keep either \"deep\" or \"shallow\".\n", 4},
      {"Cannot parse unix timestamp given for ", 4},
      {"Cannot parse number of ", 4},
      {"Cannot copy ", 4},
      {"Cannot use the files cache ", 4},
      {"Cannot use the catalog ", 4},
      {"Cannot use the report file ", 4},
      {"There is no catalog for '", 3},
      {"Invalid run number for 'fromrun': ", 4},
  };
  for (const Kind& k : kinds) {
    if (printed.starts_with(k.start)) return k.status;
  }
  return -1;
}

struct Validation {
  int status = 0;
  std::string printed;
};

Validation validate(const std::vector<std::string>& words) {
  Validation v;
  v.status = validateScript(words);
  v.printed = takeOutput();
  require(v.status == 0 || v.status == 1 || v.status == 3 || v.status == 4,
          "validation ends with 0, 1, 3 or 4");
  if (v.status == 0) {
    require(v.printed.empty(), "a valid script prints nothing in validation");
  } else {
    require(v.printed.size() > 1 && v.printed.back() == '\n', "a script error is printed");
    require(statusOfMessage(v.printed) == v.status, "a script error has its status");
  }
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  dir += "/fuzz-script-XXXXXX";
  require(mkdtemp(dir.data()) != nullptr, "a temporary directory can be made");
  // The fuzzer is one thread and the directory is its own; relative names in the scripts
  // land here, where the check for created files looks.
  require(chdir(dir.c_str()) == 0, "the temporary directory can be entered");
  output = memfd_create("stdout", 0);
  require(output >= 0 && dup2(output, STDOUT_FILENO) == STDOUT_FILENO,
          "standard output can be captured");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words = wordsOf(inputOf(data, size));
  // Every script cut short, too: the words missing at the end are where the checks for
  // enough arguments and the "and" lists must hold.
  for (size_t cut = 0; cut < words.size(); ++cut) {
    validate(std::vector<std::string>(words.begin(), words.begin() + cut));
  }
  const Validation plain = validate(words);
  // A setting in front changes no verdict: the same status and the same message.
  words.insert(words.begin(), "dry");
  const Validation withDry = validate(words);
  require(withDry.status == plain.status && withDry.printed == plain.printed,
          "a leading dry changes no verdict");
  // A whole script stays whole with one more command after it, unless it ends in "and"
  // (the target of a copy command, say), which the new word would turn into a list.
  if (plain.status == 0 && (words.empty() || words.back() != "and")) {
    words.push_back("wait");
    require(validate(words).status == 0, "a valid script followed by wait is valid");
  }
  require(workingDirectoryEmpty(), "validation creates no file");
  return 0;
}
