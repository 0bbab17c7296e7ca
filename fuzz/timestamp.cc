// Fuzzes the time arguments of onlybefore and onlyafter, and the form in which the
// interpreter shows a time. A unix time is held against a plain reading of its digits; an
// age must move exactly with the moment it counts back from; and a shown time is held
// against the C library's own formatting wherever the year has four digits.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "script/timestamp.h"

namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign and at least one digit, nothing else, within the signed 64-bit range.
bool referenceUnixTime(std::string_view arg, int64_t& out) {
  size_t i = 0;
  const bool negative = !arg.empty() && arg[0] == '-';
  if (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) ++i;
  if (i == arg.size()) return false;
  __int128 value = 0;
  for (; i < arg.size(); ++i) {
    if (!isDigit(arg[i])) return false;
    value = value * 10 + (arg[i] - '0');
    if (value > (__int128{1} << 63)) value = (__int128{1} << 63) + 1;  // too large either way
  }
  if (negative) value = -value;
  if (value < INT64_MIN || value > INT64_MAX) return false;
  out = static_cast<int64_t>(value);
  return true;
}

// Sign, digits with an optional fraction (at least one digit), optional exponent.
bool referencePlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  for (; i < s.size() && isDigit(s[i]); ++i) ++digits;
  if (i < s.size() && s[i] == '.') {
    for (++i; i < s.size() && isDigit(s[i]); ++i) ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

const char* unitName(char letter) {
  switch (letter) {
    case 'd':
      return "days";
    case 'h':
      return "hours";
    case 'm':
      return "minutes";
    default:
      return nullptr;
  }
}

__int128 nanosOf(Timestamp t) { return __int128{t.sec} * nanosPerSecond + t.nsec; }

struct Parsed {
  bool ok = false;
  Timestamp t;
  std::string err;
};

Parsed parse(std::string_view arg, std::string_view word, Timestamp now) {
  Parsed p;
  p.ok = parseTimestampParameter(arg, word, now, p.t, p.err);
  if (p.ok) require(p.t.nsec >= 0 && p.t.nsec < nanosPerSecond, "nanoseconds stay in range");
  return p;
}

void checkArgument(std::string_view arg) {
  const Timestamp now1{1'700'000'000, 500'000'000};  // a half second to carry over
  const Timestamp now2{-9'000'000'000, 999'999'999};
  const Parsed a = parse(arg, "onlyafter", now1);
  const Parsed b = parse(arg, "onlybefore", now2);
  require(a.ok == b.ok, "the moment of the run does not decide whether a time is valid");
  const char* unit = arg.empty() ? nullptr : unitName(arg.back());
  if (unit == nullptr) {
    int64_t seconds = 0;
    const bool valid = referenceUnixTime(arg, seconds);
    require(a.ok == valid, "a unix time is an optionally signed 64-bit decimal integer");
    if (!a.ok) {
      require(a.err == "Cannot parse unix timestamp given for onlyafter: " + std::string(arg),
              "a bad unix time has its message");
      return;
    }
    require(a.t == (Timestamp{seconds, 0}) && b.t == a.t, "a unix time is taken as it is");
    return;
  }
  const std::string number(arg.substr(0, arg.size() - 1));
  if (!referencePlainDecimal(number)) {
    require(!a.ok, "an age is a plain decimal number and a unit");
  } else {
    const double value = std::strtod(number.c_str(), nullptr);
    const double scale = arg.back() == 'd' ? 86'400e9 : arg.back() == 'h' ? 3'600e9 : 60e9;
    const double nanos = -value * scale;
    const bool fits = nanos >= -9223372036854775808.0 && nanos < 9223372036854775808.0;
    require(a.ok == fits, "an age is accepted when its nanoseconds fit in 64 bits");
  }
  if (!a.ok) {
    require(a.err == "Cannot parse number of " + std::string(unit) + " given for onlyafter: " +
                         std::string(arg),
            "a bad age has its message");
    return;
  }
  require(nanosOf(b.t) - nanosOf(a.t) == nanosOf(now2) - nanosOf(now1),
          "an age counts back the same from any moment");
  if (number[0] == '-') {
    require(a.t >= now1, "a negative age lies in the future");
  } else {
    require(a.t <= now1, "an age lies in the past");
  }
}

// "Www, DD Mmm YYYY HH:MM:SS +HHMM" with a year of four or more digits and an optional sign.
bool hasShownForm(const std::string& s) {
  const size_t yearEnd = s.find(' ', 12);
  if (s.size() < 31 || yearEnd == std::string::npos || s.size() != yearEnd + 15) return false;
  if (s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ') return false;
  const std::string_view year = std::string_view(s).substr(12, yearEnd - 12);
  const std::string_view digits = year[0] == '-' ? year.substr(1) : year;
  if (digits.size() < 4) return false;
  for (const char c : digits) {
    if (!isDigit(c)) return false;
  }
  const std::string_view rest = std::string_view(s).substr(yearEnd);
  const std::string_view pattern = " 99:99:99 +9999";
  for (size_t i = 0; i < pattern.size(); ++i) {
    const bool ok = pattern[i] == '9'   ? isDigit(rest[i])
                    : pattern[i] == '+' ? rest[i] == '+' || rest[i] == '-'
                                        : rest[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

void checkShown(Timestamp t) {
  const std::string shown = formatTimestamp(t);
  require(hasShownForm(shown), "a shown time has its form");
  const std::time_t sec = static_cast<std::time_t>(t.sec);
  std::tm tm{};
  if (localtime_r(&sec, &tm) == nullptr || tm.tm_year + 1900 < 1000 || tm.tm_year + 1900 > 9999) {
    return;
  }
  char want[64];
  require(std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S %z", &tm) > 0,
          "the C library can show the time");
  require(shown == want, "a shown time agrees with the C library");
}

}  // namespace

// Zones with summer time, written out so that no zone files are needed: one ahead of UTC,
// one behind it by hours and a half.
void useZone(const char* zone) {
  setenv("TZ", zone, 1);
  tzset();
}

constexpr const char* zoneAhead = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* zoneBehind = "NST3:30NDT,M3.2.0,M11.1.0";

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view arg = inputOf(data, size);
  checkArgument(arg);
  Timestamp t;
  std::string err;
  const bool parsed =
      parseTimestampParameter(arg, "onlyafter", Timestamp{1'700'000'000, 0}, t, err);
  // The first bytes as any instant at all.
  int64_t sec = 0;
  if (size > 0) std::memcpy(&sec, data, size < sizeof sec ? size : sizeof sec);
  for (const char* zone : {zoneAhead, zoneBehind}) {
    useZone(zone);
    if (parsed) checkShown(t);
    checkShown(Timestamp{sec, 0});
  }
  return 0;
}
