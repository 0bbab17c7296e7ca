/*
 * Loads a state file into a table. readStateFile checks the path and opens it, then readLines
 * pulls the lines one at a time, parses each into a File and inserts it under its hash. Any
 * failure stops the load at once with a message that names the file.
 */
#include "statefile/state_reader.h"

#include <string_view>

#include "statefile/format.h"
#include "statefile/line_reader.h"
#include "sys/scoped.h"
#include "sys/sys.h"

namespace {


// Lines read before the table is sized for the whole file.
constexpr int64_t sampleLines = 1000;

bool readLines(const std::string& name, int fd, int64_t fileSize, SeenTable& out,
               std::string& err) {
  LineReader reader(fd, name);
  File file;
  int64_t lines = 0;
  int64_t bytes = 0;
  for (;;) {
    std::string_view line;
    std::string sysErr;
    switch (reader.next(line, sysErr)) {
      case LineReader::Result::line:
        break;
      case LineReader::Result::end:
        return true;
      case LineReader::Result::tooLong:
        err = name + " contains a line longer than " + std::to_string(LineReader::maxLineLength) +
              " bytes.";
        return false;
      case LineReader::Result::failed:
        err = "Cannot read file " + name + ": " + sysErr;
        return false;
    }
    if (!parseStateLine(line, name, file, err)) return false;
    bytes += static_cast<int64_t>(line.size()) + 1;
    // After the first 1000 lines the table is reserved for fileSize times lines over bytes. For
    // example, a 100,000,000-byte file whose first 1000 lines take 100,000 bytes gets room for
    // 1,000,000 entries. Each line adds at least one byte, so bytes is at least 1000 here and the
    // division is sound.
    if (++lines == sampleLines) {
      // Growing a table of a million entries step by step rehashes it again and again, and
      // briefly holds two bucket arrays at each step.
      out.reserve(static_cast<size_t>(fileSize * lines / bytes));
    }
    const Digest hash = file.key;
    out.insert_or_assign(hash, FileAndDir{std::move(file), std::string()});
    // Resets the moved-from File before the next parse fills it.
    file = File{};
  }
}

}  // namespace

bool readStateFile(const std::string& name, SeenTable& out, std::string& err) {
  FileInfo info;
  std::string sysErr;
  if (!statPath(name, info, sysErr)) {
    err = "Cannot stat " + name + ": " + sysErr;
    return false;
  }
  if (info.isDirectory()) {
    err = name + " is a directory when it should be a file.";
    return false;
  }
  ScopedFd file;
  if (!openForReading(name, file.out(), sysErr)) {
    err = "Cannot open file " + name + ": " + sysErr;
    return false;
  }
  return readLines(name, file.get(), info.size, out, err);
}
