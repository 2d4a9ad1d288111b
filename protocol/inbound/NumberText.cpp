#include "protocol/inbound/NumberText.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace kelvaro {
namespace {

bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

int32_t ParseDecimalInt32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate toward the sign's side so that INT32_MIN itself is reachable;
  // saturate as soon as the next digit would leave the range.
  const int64_t limit = negative ? -static_cast<int64_t>(std::numeric_limits<int32_t>::min())
                                 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > limit) {
      value = limit;
      break;
    }
  }
  return static_cast<int32_t>(negative ? -value : value);
}

int32_t ParseDecimalPiece(std::string_view text, size_t offset, size_t length) {
  if (offset >= text.size()) return 0;
  return ParseDecimalInt32(text.substr(offset, length));
}

std::string_view LastBytes(std::string_view text, size_t count) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

double ParseCharge(std::string_view text) {
  // After "." became "," every separator in the text is the locale's
  // decimal comma; reading it as the point of the C conventions gives the
  // same number, and a second separator ends it in both.
  std::string wire(text);
  for (char& c : wire)
    if (c == ',') c = '.';
  const char* p = wire.data();
  const char* const end = p + wire.size();
  while (p != end && IsCSpace(*p)) ++p;
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || *p == '-')) ++p;
  // Only digits, or a separator and digits, begin a number: "nan", "inf" and
  // the like are no charge, and "0x10" ends at the x (chars_format::general
  // reads no hexadecimal).
  const auto digit = [&](const char* at) { return at != end && *at >= '0' && *at <= '9'; };
  if (!digit(p) && !(p != end && *p == '.' && digit(p + 1))) return 0.0;
  double value = 0.0;
  const auto [stop, error] = std::from_chars(p, end, value, std::chars_format::general);
  (void)stop;
  // A value beyond the range of double is no number either: nothing
  // infinite or undefined may reach the guest's bill.
  if (error != std::errc() || !std::isfinite(value)) return 0.0;
  return negative ? -value : value;
}

}  // namespace kelvaro
