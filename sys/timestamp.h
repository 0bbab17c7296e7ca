#pragma once
// An instant with nanosecond precision: seconds since 1970-01-01 00:00:00 UTC and the
// nanoseconds within that second (0 to 999,999,999).

#include <compare>
#include <cstdint>

struct Timestamp {
  int64_t sec = 0;
  int64_t nsec = 0;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;
};
