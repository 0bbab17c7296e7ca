#pragma once
// The SHA-256 of bytes given piece by piece: the digest that stands for a file's contents.
// One per reader, reused from file to file.

#include <cstddef>

#include "engine/records.h"

struct evp_md_ctx_st;

class Sha256 {
 public:
  // std::bad_alloc where the library cannot make a computation. The library itself is set
  // up at the first bytes, so that a run that hashes nothing never reads its configuration.
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Starts again, forgetting what was added.
  void restart();
  void add(const void* data, size_t size);
  // The digest of what was added since the last start, or since the last finish; the next
  // bytes start a new computation.
  Digest finish();

 private:
  evp_md_ctx_st* context_;
  bool started_ = false;
};
