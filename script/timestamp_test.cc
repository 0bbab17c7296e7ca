/*
 * Checks the argument parser and the time formatter against fixed inputs. parseTimestampParameter
 * reads an argument either as an age with a d, h or m suffix, counted back from a given now, or as
 * whole Unix seconds. formatTimestamp renders a time in the process's local zone, which ScopedZone
 * sets for each case.
 */
#include "script/timestamp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace {

// The non-zero nanosecond part shows which results keep it: ages carry now.nsec through, while
// Unix seconds come back with nsec 0.
constexpr Timestamp now{1'700'000'000, 250'000'000};

TEST(ParseTimestampParameter, AcceptsAgesAndUnixSeconds) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* arg;
    Timestamp want;
  };
  // An age is subtracted from now, so a negative one moves forward: 1.5h is 1.5 × 3,600 = 5,400
  // seconds back, and -1d is 86,400 seconds ahead. 106751d is the largest whole day count whose
  // nanoseconds fit in a signed 64-bit integer: 106,751 × 86,400 × 10^9 is about 9.2233e18, below
  // the maximum of about 9.2234e18.
  const Case cases[] = {
      {"7d", {now.sec - 604'800, now.nsec}},
      {"1.5h", {now.sec - 5'400, now.nsec}},
      {"0.5m", {now.sec - 30, now.nsec}},
      {".5m", {now.sec - 30, now.nsec}},
      {"2.m", {now.sec - 120, now.nsec}},
      {"+1e1m", {now.sec - 600, now.nsec}},
      {"150E-2h", {now.sec - 5'400, now.nsec}},
      {"-1d", {now.sec + 86'400, now.nsec}},
      {"0d", now},
      {"-0m", now},
      {"1e-400d", now},  // too small for a double: zero
      // 2^-30 minutes are 55.88 ns; the fraction of a nanosecond is dropped.
      {"9.31322574615478515625e-10m", {now.sec, now.nsec - 55}},
      {"-9.31322574615478515625e-10m", {now.sec, now.nsec + 55}},
      {"0.25e1m", {now.sec - 150, now.nsec}},
      {"106751d", {now.sec - int64_t{106'751} * 86'400, now.nsec}},
      {"1700000000", {1'700'000'000, 0}},
      {"0", {0, 0}},
      {"+5", {5, 0}},
      {"-60", {-60, 0}},
      {"007", {7, 0}},
      {"9223372036854775807", {max, 0}},
      {"-9223372036854775808", {min, 0}},
  };
  for (const Case& c : cases) {
    Timestamp got{};
    std::string err;
    ASSERT_TRUE(parseTimestampParameter(c.arg, "onlybefore", now, got, err))
        << c.arg << ": " << err;
    EXPECT_EQ(c.want.sec, got.sec) << c.arg;
    EXPECT_EQ(c.want.nsec, got.nsec) << c.arg;
  }
}

TEST(ParseTimestampParameter, RefusesWithTheMessageOfTheForm) {
  struct Case {
    const char* arg;
    const char* want;
  };
  // An argument without d, h or m at its end is read as Unix seconds. So uppercase 7D, 7s, a
  // fraction, spaces, hex and values outside int64 all fail with this prefix and the argument
  // unchanged, and the name passed in appears in the message.
  const std::string unix = "Cannot parse unix timestamp given for onlyafter: ";
  const Case cases[] = {
      {"", ""},
      {"7D", "7D"},
      {"7s", "7s"},
      {"1.5", "1.5"},
      {"7d ", "7d "},
      {" 7", " 7"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {"+-5", "+-5"},
      {"-", "-"},
      {"+", "+"},
      {"0x10", "0x10"},
      {"1_000", "1_000"},
  };
  for (const Case& c : cases) {
    Timestamp got{};
    std::string err;
    EXPECT_FALSE(parseTimestampParameter(c.arg, "onlyafter", now, got, err)) << c.arg;
    EXPECT_EQ(unix + c.want, err) << c.arg;
  }

  // With a d, h or m suffix the message names the unit instead. The number before the suffix must
  // be a finite decimal, so inf, nan, hex and a bare sign are refused, as is 1e400d, which a
  // double cannot hold.
  const Case ageCases[] = {
      {"d", "Cannot parse number of days given for onlyafter: d"},
      {"h", "Cannot parse number of hours given for onlyafter: h"},
      {"m", "Cannot parse number of minutes given for onlyafter: m"},
      {"-d", "Cannot parse number of days given for onlyafter: -d"},
      {".d", "Cannot parse number of days given for onlyafter: .d"},
      {"1e5e1h", "Cannot parse number of hours given for onlyafter: 1e5e1h"},
      {"1.2.3h", "Cannot parse number of hours given for onlyafter: 1.2.3h"},
      {"+-1m", "Cannot parse number of minutes given for onlyafter: +-1m"},
      {"1ed", "Cannot parse number of days given for onlyafter: 1ed"},
      {" 7d", "Cannot parse number of days given for onlyafter:  7d"},
      {"0x10d", "Cannot parse number of days given for onlyafter: 0x10d"},
      {"infd", "Cannot parse number of days given for onlyafter: infd"},
      {"nanm", "Cannot parse number of minutes given for onlyafter: nanm"},
      {"1e400d", "Cannot parse number of days given for onlyafter: 1e400d"},
      // Products beyond a signed 64-bit count of nanoseconds, either way.
      {"106752d", "Cannot parse number of days given for onlyafter: 106752d"},
      {"-106752d", "Cannot parse number of days given for onlyafter: -106752d"},
      {"1e300m", "Cannot parse number of minutes given for onlyafter: 1e300m"},
  };
  for (const Case& c : ageCases) {
    Timestamp got{};
    std::string err;
    EXPECT_FALSE(parseTimestampParameter(c.arg, "onlyafter", now, got, err)) << c.arg;
    EXPECT_EQ(c.want, err) << c.arg;
  }
}

// Sets TZ for the life of the object and puts the old value back afterwards.
class ScopedZone {
 public:
  // The string that getenv returns may be overwritten by setenv, so the old value is copied before
  // TZ is replaced. tzset makes the C library's local-time functions read the new TZ.
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Unsets TZ when none was set before, rather than leaving it set to an empty value.
  ~ScopedZone() {
    if (hadOld_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool hadOld_ = false;
  std::string old_;
};

TEST(FormatTimestamp, ShowsTheLocalTimeWithANumericZone) {
  constexpr int64_t max = std::numeric_limits<int64_t>::max();
  constexpr int64_t min = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* zone;
    Timestamp t;
    const char* want;
  };
  // Nanoseconds are neither shown nor rounded: 999,999,999 still prints :20. The int64 extremes
  // check that years far beyond four digits, and negative years, print in full.
  const Case cases[] = {
      {"UTC", {1'700'000'000, 999'999'999}, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {"UTC", {0, 0}, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {"UTC", {-1, 0}, "Wed, 31 Dec 1969 23:59:59 +0000"},
      {"UTC", {951'782'400, 0}, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {"UTC", {-62'135'596'800, 0}, "Mon, 01 Jan 0001 00:00:00 +0000"},
      {"UTC", {max, 0}, "Sun, 04 Dec 292277026596 15:30:07 +0000"},
      {"UTC", {min, 0}, "Sun, 27 Jan -292277022657 08:29:52 +0000"},
      // POSIX zone strings need no zone database: east of UTC is written with a minus.
      {"XST-5:30", {1'700'000'000, 0}, "Wed, 15 Nov 2023 03:43:20 +0530"},
      {"YST8", {1'700'000'000, 0}, "Tue, 14 Nov 2023 14:13:20 -0800"},
      {"YST8", {max, 0}, "Sun, 04 Dec 292277026596 07:30:07 -0800"},
      {"XST-5:30", {min, 0}, "Sun, 27 Jan -292277022657 13:59:52 +0530"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so TZ is restored at the end of each case, before the next case
    // sets its own.
    ScopedZone zone(c.zone);
    EXPECT_EQ(c.want, formatTimestamp(c.t)) << c.zone << " " << c.t.sec;
  }
}

}  // namespace
