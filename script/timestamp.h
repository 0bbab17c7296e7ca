#pragma once
// The time arguments of onlybefore and onlyafter: a unix time in seconds, or an age such
// as 7d, 1.5h or 30m (days, hours, minutes before now), and the form in which the
// interpreter shows the result.

#include <string>
#include <string_view>

#include "sys/timestamp.h"

// Parses `arg`, the argument of the settings command `commandWord` ("onlybefore" or
// "onlyafter"). An age is counted back from `now`; a negative age lies in the future. On
// success sets `out` and returns true; on failure returns false with `err` set to the
// message the interpreter prints. The number of an age is plain decimal (sign, digits,
// fraction, exponent): no hexadecimal, infinity or not-a-number, no spaces. An age whose
// count of nanoseconds does not fit in a signed 64-bit integer is refused.
bool parseTimestampParameter(std::string_view arg, std::string_view commandWord, Timestamp now,
                             Timestamp& out, std::string& err);

// `t` in the local time zone as "Tue, 14 Nov 2023 22:13:20 +0000": weekday, day, month,
// year of at least four digits, time and numeric zone offset. Fractions of seconds are not
// shown. Any instant a Timestamp can hold is shown, also far beyond the calendar's usual
// range.
std::string formatTimestamp(Timestamp t);
