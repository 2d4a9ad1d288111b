// The host's DateTime value (an OLE automation date and a status) made from
// and turned back into calendar fields, formatted strftime-style, and the
// time span of a call's duration.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"
#include "platform/Seam.h"

namespace kelvaro::platform {

// A valid DateTime for the six numbers when they form a Gregorian calendar
// date with a time of day (year 0..9999, month 1..12, day within its month,
// hour 0..23, minute and second 0..59); otherwise date 0.0 with status
// invalid.
DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second);
DateTime MakeDateTime(const CivilTime& civil);

// The calendar fields of a valid DateTime, rounded to the second as an OLE
// date is.  False (and civil untouched) for an invalid or out-of-range one.
bool BreakDown(const DateTime& value, CivilTime* civil);

// Formats a DateTime with a strftime-style format ("%d.%m.%Y %H:%M:%S",
// "%Y%m%d", ...).  An invalid value gives an empty text.
std::string FormatDateTime(const DateTime& value, const char* format);

// The same for calendar fields BreakDown gave, appended to out: a caller
// that writes one moment in several formats breaks it down once.
void AppendDateTime(std::string& out, const CivilTime& civil, const char* format);
// FormatDateTime's text appended to out (nothing for an invalid value).
void AppendDateTime(std::string& out, const DateTime& value, const char* format);

// A duration in days with status valid.
DateTime MakeTimeSpan(long hours, long minutes, long seconds);

// The current local date and time as a DateTime.
DateTime CurrentLocalTime();

// The millisecond clock of the seam.
uint32_t ClockMs();

// Whole seconds from `since` to `now` of the millisecond clock, taken modulo
// 2^32 so that the wrap of the reading after 49.7 days does not matter.
inline uint32_t ElapsedSeconds(uint32_t since, uint32_t now) { return (now - since) / 1000u; }

}  // namespace kelvaro::platform
