#pragma once
// The loop that resolves one file: it asks nextStep (engine/resolve/next_step.h) what to do,
// has the reader do it (engine/read/file_reader.h), has the recorder write what that found
// (engine/resolve/recorder.h), and goes on until the file is left, taken or failed.

#include <string>

#include "engine/read/file_reader.h"
#include "engine/read/plain_reader.h"
#include "engine/records.h"
#include "engine/resolve/next_step.h"
#include "engine/resolve/recorder.h"

class SizeCensus;

// How a file's resolving ended.
struct Resolution {
  enum Kind : uint8_t {
    left,    // no other file can have its bytes: it is not delivered
    taken,   // `key` stands for its bytes, read or confirmed in version `readAs`
    failed,  // `err` holds the line to print
  } kind = left;
  Digest key{};
  FileVersion readAs{};
  std::string err;
};

// Resolves the file of `facts` through `reader`, with its path in the files cache `cachePath`
// (empty where the cache has none), with the count `census` (null: every file is hashed or taken
// from the cache). REQUIRES: facts.ringReady is false.
Resolution resolveFile(const SizeCensus* census, FileFacts& facts, FileReader& reader,
                       Recorder& recorder, const std::string& cachePath);

// The SHA-256 digest of the file at `path`, resolved as a command that needs every digest
// resolves it, counted in `stats`. False with `err` set to the line to print ("Error while
// opening " or "Error while reading " + path + ": " + the system error text).
bool hashFile(const std::string& path, Stats& stats, ReadScratch& scratch, Digest& digest,
              std::string& err);
