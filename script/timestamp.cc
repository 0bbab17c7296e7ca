#include "script/timestamp.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

constexpr int64_t nanosPerSecond = 1'000'000'000;

struct Unit {
  char letter;
  const char* name;
  double nanos;
};

constexpr Unit units[] = {
    {'d', "days", 86'400.0 * 1e9},
    {'h', "hours", 3'600.0 * 1e9},
    {'m', "minutes", 60.0 * 1e9},
};

const Unit* unitOf(char last) {
  for (const Unit& u : units) {
    if (u.letter == last) return &u;
  }
  return nullptr;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional fraction (at least one digit in all), optional
// exponent: the only notation accepted for the number of an age.
bool isPlainDecimal(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && isDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && isDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// Parses a plain decimal number; fails when it overflows the double range. A value too
// small to represent becomes zero (or the nearest tiny value), which is no error.
bool parsePlainDecimal(std::string_view s, double& out) {
  if (!isPlainDecimal(s)) return false;
  const std::string text(s);
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return false;
  if (errno == ERANGE && std::isinf(v)) return false;
  out = v;
  return true;
}

// A decimal integer with an optional sign, in the signed 64-bit range, nothing else.
bool parseInt64(std::string_view s, int64_t& out) {
  // from_chars takes a minus sign but no plus sign; a sign is followed by a digit.
  const bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || !(isDigit(s[0]) || (!plus && s[0] == '-' && s.size() > 1 && isDigit(s[1])))) {
    return false;
  }
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// `now` moved by `nanos` nanoseconds; cannot overflow, since |nanos| / 1e9 is far below
// the range of the seconds.
Timestamp addNanos(Timestamp now, int64_t nanos) {
  Timestamp t{now.sec + nanos / nanosPerSecond, now.nsec + nanos % nanosPerSecond};
  if (t.nsec < 0) {
    t.nsec += nanosPerSecond;
    t.sec -= 1;
  } else if (t.nsec >= nanosPerSecond) {
    t.nsec -= nanosPerSecond;
    t.sec += 1;
  }
  return t;
}

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The local zone's offset from UTC in seconds at `sec`. Beyond the range the C library can
// break down, the offset at the nearest instant it can is used.
int64_t localOffsetAt(int64_t sec) {
  constexpr int64_t limit = int64_t{1} << 55;  // about a billion years either way
  std::time_t t = static_cast<std::time_t>(sec < -limit ? -limit : (sec > limit ? limit : sec));
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return tm.tm_gmtoff;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// The proleptic Gregorian date of the day `days` after 1970-01-01, for any 64-bit count.
CivilDate civilFromDays(int64_t days) {
  days += 719'468;
  const int64_t era = floorDiv(days, 146'097);
  const int64_t doe = days - era * 146'097;
  const int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

std::string twoDigits(int64_t v) {
  return std::string{static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

std::string yearText(int64_t year) {
  // The magnitude of a 64-bit year fits in an unsigned 64-bit value.
  const uint64_t magnitude = year < 0 ? 0 - static_cast<uint64_t>(year) : year;
  std::string digits = std::to_string(magnitude);
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return year < 0 ? "-" + digits : digits;
}

}  // namespace

bool parseTimestampParameter(std::string_view arg, std::string_view commandWord, Timestamp now,
                             Timestamp& out, std::string& err) {
  const std::string unixMessage =
      "Cannot parse unix timestamp given for " + std::string(commandWord) + ": " + std::string(arg);
  if (arg.empty()) {
    err = unixMessage;
    return false;
  }
  if (const Unit* unit = unitOf(arg.back())) {
    double number = 0;
    bool ok = parsePlainDecimal(arg.substr(0, arg.size() - 1), number);
    // The count of nanoseconds must fit in a signed 64-bit integer; 2^63 is exact in a
    // double, so the bounds compare exactly.
    const double nanos = -number * unit->nanos;
    ok = ok && nanos >= -9223372036854775808.0 && nanos < 9223372036854775808.0;
    if (!ok) {
      err = "Cannot parse number of " + std::string(unit->name) + " given for " +
            std::string(commandWord) + ": " + std::string(arg);
      return false;
    }
    out = addNanos(now, static_cast<int64_t>(nanos));  // the fraction is dropped
    return true;
  }
  int64_t seconds = 0;
  if (!parseInt64(arg, seconds)) {
    err = unixMessage;
    return false;
  }
  out = Timestamp{seconds, 0};
  return true;
}

std::string formatTimestamp(Timestamp t) {
  static constexpr const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int64_t offset = localOffsetAt(t.sec);
  // Split into days and the second of the day first, so adding the offset cannot overflow.
  int64_t days = t.sec / 86'400;
  int64_t secondOfDay = t.sec % 86'400 + offset;
  while (secondOfDay < 0) {
    secondOfDay += 86'400;
    days -= 1;
  }
  while (secondOfDay >= 86'400) {
    secondOfDay -= 86'400;
    days += 1;
  }
  const CivilDate date = civilFromDays(days);
  const int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  const int64_t offsetMinutes = (offset < 0 ? -offset : offset) / 60;
  return std::string(weekdays[weekday]) + ", " + twoDigits(date.day) + " " +
         months[date.month - 1] + " " + yearText(date.year) + " " + twoDigits(secondOfDay / 3'600) +
         ":" + twoDigits(secondOfDay / 60 % 60) + ":" + twoDigits(secondOfDay % 60) + " " +
         (offset < 0 ? "-" : "+") + twoDigits(offsetMinutes / 60) + twoDigits(offsetMinutes % 60);
}
