#include "platform/DateTimeValue.h"

#include <cmath>
#include <cstring>
#include <ctime>

namespace kelvaro::platform {
namespace {

constexpr long kSecondsPerDay = 86400;

bool IsLeapYear(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(long year, int month) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Days from 1 January 1970 for a proleptic Gregorian date (H. Hinnant's
// days_from_civil), valid for every year the driver accepts.
long DaysFromCivil(long year, long month, long day) {
  year -= month <= 2;
  const long era = (year >= 0 ? year : year - 399) / 400;
  const long yoe = year - era * 400;
  const long doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(long z, long* year, int* month, int* day) {
  z += 719468;
  const long era = (z >= 0 ? z : z - 146096) / 146097;
  const long doe = z - era * 146097;
  const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const long mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

// 30 December 1899, day 0 of the OLE calendar, counted from 1 January 1970.
const long kOleEpoch = DaysFromCivil(1899, 12, 30);

// The range an OLE date may hold: 1 January 100 to 31 December 9999.
constexpr double kMinOleDate = -657434.0;
constexpr double kMaxOleDate = 2958465.99999;

}  // namespace

DateTime MakeDateTime(int year, int month, int day, int hour, int minute, int second) {
  DateTime invalid{0.0, DateTimeInvalid};
  if (year < 0 || year > 9999 || month < 1 || month > 12) return invalid;
  if (day < 1 || day > DaysInMonth(year, month)) return invalid;
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return invalid;

  const long days = DaysFromCivil(year, month, day) - kOleEpoch;
  const double fraction = (hour * 3600.0 + minute * 60.0 + second) / kSecondsPerDay;
  // Before day 0 the whole part counts back while the fraction still runs
  // forward through the day, so the fraction is subtracted.
  return DateTime{days >= 0 ? days + fraction : days - fraction, DateTimeValid};
}

DateTime MakeDateTime(const CivilTime& c) {
  return MakeDateTime(c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool BreakDown(const DateTime& value, CivilTime* civil) {
  if (value.status != DateTimeValid || !(value.date >= kMinOleDate && value.date <= kMaxOleDate))
    return false;
  long days = static_cast<long>(value.date);  // truncates toward zero: the day of either sign
  long seconds = std::lround(std::fabs(value.date - static_cast<double>(days)) * kSecondsPerDay);
  if (seconds >= kSecondsPerDay) {  // rounded up to the next midnight
    seconds -= kSecondsPerDay;
    days += 1;
  }
  long year = 0;
  CivilFromDays(days + kOleEpoch, &year, &civil->month, &civil->day);
  civil->year = static_cast<int>(year);
  civil->hour = static_cast<int>(seconds / 3600);
  civil->minute = static_cast<int>(seconds / 60 % 60);
  civil->second = static_cast<int>(seconds % 60);
  return true;
}

namespace {

// "00" to "99", so that a field's two digits cost one copy, not divisions.
struct TwoDigitTable {
  char pairs[100][2];
};

constexpr TwoDigitTable MakeTwoDigitTable() {
  TwoDigitTable table{};
  for (int value = 0; value < 100; ++value) {
    table.pairs[value][0] = static_cast<char>('0' + value / 10);
    table.pairs[value][1] = static_cast<char>('0' + value % 10);
  }
  return table;
}

constexpr TwoDigitTable kTwoDigits = MakeTwoDigitTable();

// The numeric conversions every format of the driver is made of (%d %m %Y
// %H %M %S), written digit by digit into out (room for 256 bytes): they
// read the same in every locale, and strftime took more instructions than
// the rest of a trace line.  The length written, or -1, with out
// unspecified, for anything else, which strftime then handles.
int FormatNumeric(const CivilTime& c, const char* format, char* out) {
  // A year of other than four digits, and a text near strftime's buffer
  // size, stay with strftime so that nothing changes for them.  Each
  // conversion of two format bytes writes four bytes at most, so 100 format
  // bytes stay within 200.
  if (c.year < 1000 || c.year > 9999 || std::strlen(format) > 100) return -1;
  char* const begin = out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') {
      *out++ = *p;
      continue;
    }
    int value = 0;
    switch (*++p) {
      case 'd': value = c.day; break;
      case 'm': value = c.month; break;
      case 'Y':
        std::memcpy(out, kTwoDigits.pairs[c.year / 100], 2);
        out += 2;
        value = c.year % 100;
        break;
      case 'H': value = c.hour; break;
      case 'M': value = c.minute; break;
      case 'S': value = c.second; break;
      default: return -1;  // another conversion, or a '%' at the end
    }
    std::memcpy(out, kTwoDigits.pairs[static_cast<unsigned>(value) % 100], 2);
    out += 2;
  }
  return static_cast<int>(out - begin);
}

}  // namespace

void AppendDateTime(std::string& out, const CivilTime& c, const char* format) {
  char buffer[256];
  const int numeric = FormatNumeric(c, format, buffer);
  if (numeric >= 0) {
    out.append(buffer, static_cast<size_t>(numeric));
    return;
  }
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = -1;
  size_t length = std::strftime(buffer, sizeof buffer, format, &tm);
  out.append(buffer, length);
}

void AppendDateTime(std::string& out, const DateTime& value, const char* format) {
  CivilTime c;
  if (BreakDown(value, &c)) AppendDateTime(out, c, format);
}

std::string FormatDateTime(const DateTime& value, const char* format) {
  std::string text;
  AppendDateTime(text, value, format);
  return text;
}

DateTime MakeTimeSpan(long hours, long minutes, long seconds) {
  return DateTime{hours / 24.0 + minutes / 1440.0 + seconds / 86400.0, DateTimeValid};
}

DateTime CurrentLocalTime() { return MakeDateTime(CurrentSeam().localNow()); }

uint32_t ClockMs() { return CurrentSeam().clockMs(); }

}  // namespace kelvaro::platform
