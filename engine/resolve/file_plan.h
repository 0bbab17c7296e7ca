#pragma once
// What a hashing worker does with one file: decided from what is known of it, never from a
// name alone. Pure functions of the count (engine/size_census.h) and of the file's states;
// the reading is done elsewhere (engine/hash_file.h, the ring in engine/walk.cc), and what
// it observes comes back here as facts.
//
// The rule every plan keeps: a file is taken for a copy only on bytes read from it at or
// after its own visit, or on an earlier verdict (a comparison's, the files cache's) about
// the very state in which a status query at its visit finds it.

#include <cstdint>
#include <string>

#include "engine/census/size_census.h"
#include "engine/records.h"

// What a comparison of a file with its twin through the ring found, at the file's visit.
struct PairOutcome {
  enum Kind : uint8_t { none, equal, different } kind = none;
  Digest key;           // what the file gets, where equal
  FileIdentity readAs;  // the state in which its bytes were read
};

// What is known of a file of a batch before it is opened.
struct VisitFacts {
  PairOutcome compared;               // through the ring, in this batch
  Foresight seen;                     // the count's foresight, for the walk's state
  FileIdentity walked;                // the state in which the walk found it
  const FileInfo* atVisit = nullptr;  // its status taken at its visit, or null if none yet
  const Digest* cached = nullptr;     // the files cache's digest for atVisit, or null
};

struct VisitPlan {
  enum Kind {
    leave,       // no other file can have its bytes: not delivered
    take,        // `key` stands for its bytes, read or confirmed in state `readAs`
    needStatus,  // a verdict waits for the file's status at its visit: take it, plan again
    open,        // open it, and plan again with what is found (planOpened)
  };
  Kind kind = open;
  Digest key{};
  FileIdentity readAs{};
  bool countBytes = false;  // take: its bytes were read by a comparison, and count as read
  // open: the hash of its head, which the count read in the state the walk found it in; a
  // file found in that state when opened needs no reading of it.
  const uint64_t* head = nullptr;
};

VisitPlan planVisit(const VisitFacts& facts);

// What is done with an open regular file of `size` at `path`, given the hash of its head
// where it is known (null otherwise).
struct OpenedPlan {
  enum Step {
    leave,     // no other file can have its bytes: not delivered
    compare,   // compare it with `other`, its only possible twin; equal ones get `key`
    readHead,  // the size is split by heads: read its head and plan again
    anchor,    // more than two files share its size and head: compare it with their
               // anchor, claim the anchor's place, or hash it
    hash,      // hash it whole
  };
  Step step = hash;
  const char* other = nullptr;
  Digest key{};
};

OpenedPlan planOpened(const SizeCensus& census, int64_t size, const std::string& path,
                      const uint64_t* head);
