// What the host shows of text from outside: well-formed UTF-8 unchanged,
// every other byte as \xNN, so that the event log stays UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "base/Utf8Text.h"

namespace kelvaro::host {
namespace {

TEST(EscapeNonUtf8, ShowsEveryByteThatIsNotWellFormedUtf8) {
  // Đurđević, an en dash and a telephone receiver.
  const std::string kWellFormed = "\xC4\x90ur\xC4\x91" "evi\xC4\x87 \xE2\x80\x93 \xF0\x9F\x93\x9E";
  const struct {
    std::string in, out, why;
  } kCases[] = {
      {"checkin 101 Ana", "checkin 101 Ana", "ASCII"},
      {kWellFormed, kWellFormed, "two-, three- and four-byte sequences"},
      {"\xC8" "a\xE8i\xE6", "\\xC8a\\xE8i\\xE6", "cp1250 letters"},
      {"ab\xC4", "ab\\xC4", "a sequence cut short at the end"},
      {"\xE2\x80" "x", "\\xE2\\x80x", "a sequence cut short by an ASCII byte"},
      {"\x80\xBF", "\\x80\\xBF", "continuation bytes with no lead"},
      {"\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF", "overlong forms"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80", "a surrogate"},
      {"\xF4\x90\x80\x80\xF5\x80", "\\xF4\\x90\\x80\\x80\\xF5\\x80", "past U+10FFFF"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", "U+10FFFF itself"},
      {std::string("a\0b", 3), std::string("a\0b", 3), "NUL is UTF-8 (the log's own line rules apply)"},
  };
  for (const auto& c : kCases) EXPECT_EQ(EscapeNonUtf8(c.in), c.out) << c.why;
}

}  // namespace
}  // namespace kelvaro::host
