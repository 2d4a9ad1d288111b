// Conversions between the driver's DateTime (an OLE automation date) and a
// broken-down civil date and time, for the host's input and output.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro::host {

struct CivilDateTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// True when the fields name an existing Gregorian day (years 1 to 9999) and
// a time of day.
bool IsValidCivil(const CivilDateTime& civil);

// The OLE date of a valid civil date and time (status valid).  An invalid
// one gives the date 0.0 with status invalid.
DateTime ToOleDate(const CivilDateTime& civil);

// Breaks a valid DateTime down to the second (rounded); false when the
// status is not valid or the date is out of the range above.
bool FromOleDate(const DateTime& value, CivilDateTime& civil);

// "YYYY-MM-DDTHH:MM:SS" (ISO 8601, local time, no zone) or "" when invalid.
std::string IsoText(const DateTime& value);

// "YYYY-MM-DD HH:MM:SS" for log lines, "(invalid date)" when invalid.
std::string LogText(const DateTime& value);

// The local time now as a DateTime.
DateTime LocalNow();

}  // namespace kelvaro::host
