/*
 * Converts dates by way of a count of days since 1970-01-01. ToOleDate checks the fields, counts
 * the days, shifts them to the OLE epoch and joins the time on as a fraction of a day; FromOleDate
 * takes these steps backwards and checks the fields it arrives at. IsoText and LogText build on
 * FromOleDate, LocalNow on ToOleDate.
 */
#include "base/OleDate.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace kelvaro::host {
namespace {

constexpr long kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method).
long DaysFromCivil(long y, unsigned m, unsigned d) {
  // January and February count to the year before, so the leap day falls at the end of a year that
  // begins in March. For 1899-12-30: era 4, yoe 299, doy 304, doe 109511, result -25569.
  y -= m <= 2;
  const long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long>(doe) - 719468;
}

void CivilFromDays(long z, int& year, int& month, int& day) {
  z += 719468;
  // Subtracting 146096 from a negative z makes the division round down. Day 0 gives era 4, yoe
  // 369, doy 306 and mp 10, which is 1970-01-01.
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<long>(yoe) + era * 400 + (month <= 2));
}

const long kOleEpochDays = DaysFromCivil(1899, 12, 30);

int DaysInMonth(int year, int month) {
  // month must be 1 to 12, as it indexes the table; IsValidCivil tests it before calling here.
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool IsValidCivil(const CivilDateTime& c) {
  return c.year >= 1 && c.year <= 9999 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
         c.day <= DaysInMonth(c.year, c.month) && c.hour >= 0 && c.hour <= 23 && c.minute >= 0 &&
         c.minute <= 59 && c.second >= 0 && c.second <= 59;
}

DateTime ToOleDate(const CivilDateTime& c) {
  if (!IsValidCivil(c)) return DateTime{0.0, DateTimeInvalid};
  const long days = DaysFromCivil(c.year, static_cast<unsigned>(c.month), static_cast<unsigned>(c.day)) -
                    kOleEpochDays;
  const double fraction = (c.hour * 3600 + c.minute * 60 + c.second) / double(kSecondsPerDay);
  // Before the epoch the whole part counts days back and the fraction is
  // still the time of day: 29 Dec 1899 06:00 is -1.25.
  return DateTime{days >= 0 ? days + fraction : days - fraction, DateTimeValid};
}

bool FromOleDate(const DateTime& value, CivilDateTime& c) {
  if (value.status != DateTimeValid || !std::isfinite(value.date)) return false;
  // Rough limits that keep the conversions to long and int in range; the closing IsValidCivil
  // holds the years to 1 to 9999.
  if (value.date < -700000.0 || value.date > 3000000.0) return false;
  double whole = std::trunc(value.date);
  long days = static_cast<long>(whole);
  // For -1.25 the whole part is -1 and the fraction, taken without its sign, 0.25: 21600 seconds,
  // so 06:00 on 29 December 1899.
  long seconds = std::lround(std::fabs(value.date - whole) * kSecondsPerDay);
  if (seconds >= kSecondsPerDay) {  // rounding reached the next day
    seconds -= kSecondsPerDay;
    days += value.date >= 0 ? 1 : -1;
  }
  CivilFromDays(days + kOleEpochDays, c.year, c.month, c.day);
  c.hour = static_cast<int>(seconds / 3600);
  c.minute = static_cast<int>(seconds % 3600 / 60);
  c.second = static_cast<int>(seconds % 60);
  return IsValidCivil(c);
}

std::string IsoText(const DateTime& value) {
  CivilDateTime c;
  if (!FromOleDate(value, c)) return std::string();
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return text;
}

std::string LogText(const DateTime& value) {
  std::string iso = IsoText(value);
  if (iso.empty()) return "(invalid date)";
  // Years padded to four digits put the T at index 10.
  iso[10] = ' ';
  return iso;
}

DateTime LocalNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // A leap second, tm_sec 60, is given as 59, since IsValidCivil would refuse it.
  return ToOleDate(CivilDateTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                 local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec});
}

}  // namespace kelvaro::host
