// Date-time values as the host sees them: OLE dates, validity, rounding to
// the second, strftime-style text and duration spans.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>
#include <string>

#include "platform/DateTimeValue.h"
#include "platform/Format.h"

namespace kelvaro::platform {
namespace {

// One table row. The time parts are plain signed ints so that a row can hold values outside the
// calendar, such as month 13, hour -1 or year 10000.
struct MakeCase {
  int y, mo, d, h, mi, s;
  bool valid;
  double date;  // expected OLE date when valid
  // Printed when the row fails, since the loop itself does not say which row it was on.
  const char* why;
};

TEST(DateTimeValue, MakeFollowsTheCalendarAndTheOleEncoding) {
  const MakeCase cases[] = {
      {1899, 12, 30, 0, 0, 0, true, 0.0, "day 0 of the OLE calendar"},
      {1899, 12, 31, 0, 0, 0, true, 1.0, "the day after"},
      {1899, 12, 29, 6, 0, 0, true, -1.25, "before day 0 the fraction is still the time of day"},
      {1900, 1, 1, 12, 0, 0, true, 2.5, "noon"},
      {2008, 3, 14, 9, 5, 7, true, 39521 + (9 * 3600 + 5 * 60 + 7) / 86400.0, "a working day"},
      {2008, 2, 29, 0, 0, 0, true, 39507.0, "leap day of a leap year"},
      {2000, 2, 29, 0, 0, 0, true, 36585.0, "400-year leap rule"},
      {1900, 2, 29, 0, 0, 0, false, 0, "1900 is no leap year"},
      {2008, 2, 31, 0, 0, 0, false, 0, "31 February"},
      {2008, 0, 1, 0, 0, 0, false, 0, "month 0"},
      {2008, 13, 1, 0, 0, 0, false, 0, "month 13"},
      {2008, 1, 0, 0, 0, 0, false, 0, "day 0"},
      {2008, 1, 1, 24, 0, 0, false, 0, "hour 24"},
      {2008, 1, 1, 0, 60, 0, false, 0, "minute 60"},
      {2008, 1, 1, 0, 0, 60, false, 0, "second 60"},
      {2008, 1, 1, -1, 0, 0, false, 0, "negative hour"},
      {9999, 12, 31, 23, 59, 59, true, 2958465 + 86399 / 86400.0, "the last day"},
      {10000, 1, 1, 0, 0, 0, false, 0, "year 10000"},
      {-1, 1, 1, 0, 0, 0, false, 0, "negative year"},
  };
  for (const auto& c : cases) {
    DateTime value = MakeDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s);
    EXPECT_EQ(value.status, c.valid ? DateTimeValid : DateTimeInvalid) << c.why;
    // An invalid result must also carry date 0.0, which is the date of 30 December 1899 as well,
    // so only the status tells the two apart.
    EXPECT_DOUBLE_EQ(double{value.date}, c.valid ? c.date : 0.0) << c.why;
  }
}

TEST(DateTimeValue, BreakDownRoundsToTheSecondAndRoundTrips) {
  CivilTime c;
  ASSERT_TRUE(BreakDown(DateTime{-1.25, DateTimeValid}, &c));
  EXPECT_EQ(c.year, 1899);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 29);
  EXPECT_EQ(c.hour, 6);

  // 23:59:59.7 rounds up into the next day.
  ASSERT_TRUE(BreakDown(DateTime{39521 + 86399.7 / 86400, DateTimeValid}, &c));
  // 39521 is 14 March 2008. Its 86399.7 seconds round to 86400, a full day, so the carry has to
  // reach the date and give 15 March 00:00:00, not second 60.
  EXPECT_EQ(c.day, 15);
  EXPECT_EQ(c.hour, 0);
  EXPECT_EQ(c.second, 0);

  DateTime value = MakeDateTime(2031, 7, 19, 17, 45, 3);
  ASSERT_TRUE(BreakDown(value, &c));
  // Exact equality is meant: if every field came back unchanged, MakeDateTime repeats the same
  // calculation and yields the same double.
  EXPECT_EQ(double{MakeDateTime(c).date}, double{value.date});

  // The status decides here, as date 0 is a real day when marked valid.
  EXPECT_FALSE(BreakDown(DateTime{0, DateTimeInvalid}, &c));
  // A valid status is not enough either: 1e12 days lies far beyond 2958465, the last day of year
  // 9999.
  EXPECT_FALSE(BreakDown(DateTime{1e12, DateTimeValid}, &c));
}

TEST(DateTimeValue, FormatUsesStrftimeFieldsAndLeavesInvalidValuesEmpty) {
  DateTime value = MakeDateTime(2008, 3, 14, 9, 5, 7);
  EXPECT_EQ(FormatDateTime(value, "%d.%m.%Y %H:%M:%S"), "14.03.2008 09:05:07");
  EXPECT_EQ(FormatDateTime(value, "%Y%m%d"), "20080314");
  EXPECT_EQ(FormatDateTime(value, "%H:%M"), "09:05");
  EXPECT_EQ(FormatDateTime(DateTime{0, DateTimeInvalid}, "%H:%M"), "");
}

// The digits written directly must read as strftime writes them, for every
// format and year, including those handed on to strftime itself: a year of
// fewer than four digits, other conversions, a '%' at the end, and formats
// around 100 bytes long.
TEST(DateTimeValue, NumericFormatsReadAsStrftimeWritesThem) {
  // 70 copies make a 140-byte format. With a four-digit year it would expand to 280 characters,
  // more than expected[256] holds, so strftime returns 0 and the expected text is empty.
  const std::string repeated = [] {
    std::string text;
    for (int i = 0; i < 70; ++i) text += "%Y";
    return text;
  }();
  // Lengths of 100, 101 and 102 bytes stand on both sides of the 100-byte mark. The cuts of the
  // repeated text are even, so no %Y is split.
  const std::string formats[] = {"%d.%m.%Y %H:%M:%S",  "%Y%m%d", "%H:%M:%S", "x%d%%", "%j", "%H%",
                                 std::string(100, 'a'), std::string(101, 'a'), repeated.substr(0, 100),
                                 repeated.substr(0, 102), repeated, ""};
  const CivilTime moments[] = {{2008, 3, 14, 9, 5, 7}, {999, 12, 31, 23, 59, 59}, {9999, 1, 2, 0, 0, 0}};
  for (const CivilTime& c : moments) {
    // Fields not set below stay zero. As tm_yday is one of them, %j expects 001 for each moment.
    std::tm tm{};
    tm.tm_year = c.year - 1900;
    tm.tm_mon = c.month - 1;
    tm.tm_mday = c.day;
    tm.tm_hour = c.hour;
    tm.tm_min = c.minute;
    tm.tm_sec = c.second;
    tm.tm_isdst = -1;
    for (const std::string& format : formats) {
      char expected[256];
      const size_t length = std::strftime(expected, sizeof expected, format.c_str(), &tm);
      // Text already in the string must survive, as AppendDateTime adds to its end.
      std::string text = "before:";
      AppendDateTime(text, c, format.c_str());
      EXPECT_EQ(text, "before:" + std::string(expected, length)) << c.year << " " << format;
      // This path goes through the OLE double first, so it also shows that no second is lost
      // there, even for year 999, whose date is negative.
      EXPECT_EQ(FormatDateTime(MakeDateTime(c), format.c_str()), std::string(expected, length)) << format;
    }
  }
}

TEST(DateTimeValue, SpanCarriesHoursBeyondOneDay) {
  EXPECT_DOUBLE_EQ(double{MakeTimeSpan(1, 2, 5).date}, 1 / 24.0 + 2 / 1440.0 + 5 / 86400.0);
  // 25 hours is accepted and gives about 1.0417 days, whereas MakeDateTime rejects hour 24.
  EXPECT_DOUBLE_EQ(double{MakeTimeSpan(25, 0, 0).date}, 25 / 24.0);
  EXPECT_EQ(MakeTimeSpan(0, 0, 0).status, DateTimeValid);
}

TEST(DateTimeValue, ElapsedSecondsSurviveTheClockWrap) {
  EXPECT_EQ(ElapsedSeconds(1000, 122000), 121u);
  // The counter has 0x1000 ms left before it wraps and runs 0x1D000 ms after it: 4096 + 118784 =
  // 122880 ms, or 122 whole seconds.
  EXPECT_EQ(ElapsedSeconds(0xFFFFF000u, 0x0001D000u), (0x1000u + 0x1D000u) / 1000u);
}

TEST(Format, FormatsBytesUntouchedAndLongTextWhole) {
  // The literal is split because e is a hex digit and would otherwise be read as part of the \xF0
  // escape.
  EXPECT_EQ(Format("%s-%d", "Bu\xF0" "enje", -3), "Bu\xF0" "enje--3");
  std::string longText(1000, 'x');
  EXPECT_EQ(Format("<%s>", longText.c_str()), "<" + longText + ">");
}

// The fixed form of a number written without printf must be printf's, byte
// for byte: rounding of ties and of values just beside them, signs, zero,
// the widest numbers, those left to printf (infinities, NaNs), and the
// decimal comma of a Croatian process.
TEST(Format, FixedNumbersReadAsPrintfWritesThem) {
  // 0.125 and 0.375 are exact in binary and so true ties at two decimals, while 2.675 and 1.005
  // are stored slightly below the tie. -0.001 rounds to zero but keeps its sign.
  const double values[] = {0.0,     -0.0,     12.5,    0.125,   0.375,   2.675,    1.005,    -1.005,
                           -0.001,  0.004999, 0.005,   99999.995, 1e15 + 0.3, 123456789012.0, -7.0,
                           1e300,   -1.7976931348623157e308, 5e-324, HUGE_VAL, -HUGE_VAL, std::nan(""),
                           -std::nan("")};
  // Each pair is minimum width and decimals. {10, 2} pads 12.5 with five spaces, and {1, 0} prints
  // no decimal separator.
  const int shapes[][2] = {{10, 2}, {0, 2}, {1, 0}, {12, 5}, {3, 1}};
  // Copied into a string because later setlocale calls may overwrite the text behind the returned
  // pointer.
  const std::string previous = std::setlocale(LC_NUMERIC, nullptr);
  std::vector<std::string> locales{"C"};
  for (const char* croatian : {"hr_HR.CP1250", "hr_HR.cp1250", "Croatian_Croatia.1250"})
    if (std::setlocale(LC_NUMERIC, croatian) != nullptr) locales.push_back(croatian);
  for (const std::string& locale : locales) {
    std::setlocale(LC_NUMERIC, locale.c_str());
    for (double value : values) {
      for (const auto& shape : shapes) {
        // The longest text, the largest negative double with five decimals, takes 316 characters:
        // sign, 309 digits, separator and decimals.
        char expected[512];
        std::snprintf(expected, sizeof expected, "%*.*f", shape[0], shape[1], value);
        std::string text = "x";
        AppendFixed(text, value, shape[0], shape[1]);
        EXPECT_EQ(text, std::string("x") + expected) << locale << " " << value << " " << shape[0] << "." << shape[1];
      }
    }
  }
  // The locale belongs to the whole process, so without this later tests could run with a decimal
  // comma.
  std::setlocale(LC_NUMERIC, previous.c_str());
}

}  // namespace
}  // namespace kelvaro::platform
