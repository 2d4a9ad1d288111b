// The numbers the exchange writes: charges and the integers of Sequence,
// Duration, Impulses and the pieces of dates.

#include "protocol/inbound/NumberText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

namespace kelvaro {
namespace {

// The number is the longest valid beginning of the text after white space, with a point or a comma
// as its one separator. So 1,234.5 stops before the second separator and gives 1.234. Texts
// without a number, and values that are not finite, give 0.
TEST(ParseCharge, ReadsADecimalNumberAndNothingElse) {
  const struct {
    std::string text;
    double value;
    const char* why;
  } cases[] = {
      {"12.50", 12.5, "the wire's decimal point"},
      {"12,50", 12.5, "a decimal comma reads the same"},
      {" \t-3.25", -3.25, "leading white space and a sign"},
      {"+7", 7.0, "a plus sign"},
      {".5", 0.5, "digits after the separator only"},
      {"1.5e2", 150.0, "an exponent"},
      {"1e", 1.0, "an exponent without digits ends the number"},
      {"1,234.5", 1.234, "the second separator ends it"},
      {"12.5abc", 12.5, "trailing text is ignored"},
      {"0x10", 0.0, "no hexadecimal: the 0 before the x"},
      {"nan", 0.0, "not a number is no number"},
      {"NaN", 0.0, "in any case"},
      {"-nan", 0.0, "with a sign"},
      {"inf", 0.0, "infinity is no charge"},
      {"-Infinity", 0.0, "spelled out, with a sign"},
      {"+inf", 0.0, "with a plus sign"},
      {"1e400", 0.0, "beyond the range of double"},
      {"-1e400", 0.0, "beyond it on the negative side"},
      {"", 0.0, "empty"},
      {".", 0.0, "a separator alone"},
      {"+-5", 0.0, "two signs"},
      {"- 5", 0.0, "a blank after the sign"},
  };
  for (const auto& c : cases) {
    const double value = ParseCharge(c.text);
    // Holds for all inputs, including 1e400, which overflows a double: callers may calculate with
    // the result without testing it for infinity or nan.
    EXPECT_TRUE(std::isfinite(value)) << c.why;
    EXPECT_DOUBLE_EQ(value, c.value) << c.why << ": \"" << c.text << "\"";
  }
}

// The limits are those of int32_t, whatever the width of long: 2147483648 is one too many and
// becomes INT32_MAX. Leading zeros do not switch to octal, so 0042 is 42. A result of 0 can mean
// either a written zero or no number at all.
TEST(ParseDecimalInt32, ReadsLikeStrtolAndSaturates) {
  const struct {
    std::string text;
    int32_t value;
  } cases[] = {
      {"7", 7},           {" 7", 7},          {"+7", 7},         {"7x", 7},
      {"-12", -12},       {"\n\t 42", 42},    {"x7", 0},         {"", 0},
      {"+-7", 0},         {"- 7", 0},         {"0042", 42},      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX}, {"-2147483648", INT32_MIN}, {"-99999999999", INT32_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalInt32(c.text), c.value) << "\"" << c.text << "\"";
}

}  // namespace
}  // namespace kelvaro
