#pragma once
// What the fuzz targets share: a property check whose failure libFuzzer records as a crash,
// with the input saved for replay.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

// Ends the run with `what` on standard error when `holds` is false.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The fuzz input as bytes.
inline std::string_view inputOf(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}
