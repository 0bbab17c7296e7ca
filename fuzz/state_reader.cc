// Fuzzes the whole state-file reader on a file in memory: line ends with and without
// carriage returns, a last line without a line feed, the 65,535-byte line limit, the
// buffer refilled in the middle of a line, and a later line replacing an earlier one. The
// reader is held against a plain splitting of the same bytes, and every accepted file,
// printed again, must read back as the same table.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "statefile/format.h"
#include "statefile/line_reader.h"
#include "statefile/state_reader.h"

namespace {

// The reader opens the file by name, so the input goes into a memory file that it can open
// through /proc; nothing is written to disk.
int memoryFile = -1;
std::string memoryFileName;

// How much the reader takes in its first read; a line that crosses this offset is finished
// by a refill.
constexpr size_t firstRead = size_t{256} << 10;

using Entries = std::map<Digest, std::string>;

struct Outcome {
  bool ok = false;
  std::string err;
  Entries entries;
};

Outcome readBack(std::string_view contents) {
  require(ftruncate(memoryFile, 0) == 0, "the memory file can be emptied");
  size_t done = 0;
  while (done < contents.size()) {
    const ssize_t n = pwrite(memoryFile, contents.data() + done, contents.size() - done,
                             static_cast<off_t>(done));
    require(n > 0, "the memory file can be written");
    done += static_cast<size_t>(n);
  }
  SeenTable table;
  Outcome out;
  out.ok = readStateFile(memoryFileName, table, out.err);
  for (const auto& [hash, entry] : table) {
    require(entry.file.key == hash, "an entry is stored under its own hash");
    require(entry.root.empty(), "a loaded entry has no root");
    require(entry.file.modTime == Timestamp{}, "a loaded entry has the epoch as its time");
    out.entries[hash] = entry.file.path;
  }
  return out;
}

// Lines split at line feeds, one carriage return dropped at the end of each, a last line
// without a line feed kept, and each line parsed in turn until the first failure.
Outcome referenceRead(std::string_view contents) {
  Outcome out;
  size_t pos = 0;
  while (pos < contents.size()) {
    const size_t feed = contents.find('\n', pos);
    const size_t end = feed == std::string_view::npos ? contents.size() : feed;
    if (end - pos > LineReader::maxLineLength) {
      out.err = memoryFileName + " contains a line longer than 65535 bytes.";
      return out;
    }
    std::string_view line = contents.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    File file;
    if (!parseStateLine(line, memoryFileName, file, out.err)) return out;
    out.entries[file.key] = file.path;
    pos = end + 1;
  }
  out.ok = true;
  return out;
}

// Reads `contents` and compares with the reference; with `printAgain`, also prints the
// table read and reads that back.
void checkContents(std::string_view contents, bool printAgain) {
  const Outcome got = readBack(contents);
  const Outcome want = referenceRead(contents);
  require(got.ok == want.ok, "the reader accepts exactly the valid files");
  if (!got.ok) {
    require(got.err == want.err, "the reader fails with the reference's message");
    return;
  }
  require(got.entries == want.entries, "the reader gives the reference's entries");
  if (!printAgain) return;

  std::string printed;
  for (const auto& [hash, path] : got.entries) appendStateLine(printed, File{path, hash, {}});
  const Outcome again = readBack(printed);
  require(again.ok, "a printed table reads back");
  require(again.entries == got.entries, "a printed table reads back the same");
}

uint64_t fingerprint(std::string_view bytes) {
  uint64_t h = 1469598103934665603u;
  for (const char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211u;
  return h;
}

// Appends valid lines of `size` bytes in all, each well under the line limit, with hashes
// of their own so that the input's lines may repeat them.
void appendFiller(std::string& out, size_t size) {
  const size_t most = 60'000;
  const size_t count = (size + most - 1) / most;
  static File file;  // kept, with its long path, from one input to the next
  for (size_t i = 0; i < count; ++i) {
    const size_t length = size / count + (i < size % count ? 1 : 0);
    file.key.fill(static_cast<uint8_t>(0xF0 + i));
    file.path.assign(length - 64 - 4, 'f');  // hash, space, form marker, space, line feed
    appendStateLine(out, file);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  memoryFile = memfd_create("state", 0);
  require(memoryFile >= 0, "a memory file can be created");
  memoryFileName = "/proc/self/fd/" + std::to_string(memoryFile);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = inputOf(data, size);
  checkContents(input, true);
  // For one input in four, the same bytes again after valid lines, so that the first read
  // ends inside them at a point that depends on the bytes. (Few, as each costs a quarter
  // of a megabyte of filler.)
  const uint64_t print = fingerprint(input);
  const size_t split = input.empty() ? 0 : (print >> 2) % (input.size() + 1);
  if (print % 4 != 0 || firstRead - split < 70) return 0;  // 70: room for a filler line
  static std::string shifted;  // kept to spare the allocation
  shifted.clear();
  appendFiller(shifted, firstRead - split);
  require(shifted.size() == firstRead - split, "the filler has the size asked for");
  shifted += input;
  checkContents(shifted, false);
  return 0;
}
