#include "protocol/inbound/NumberText.h"

#include <charconv>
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
  size_t i = 0;
  while (i < wire.size() && IsCSpace(wire[i])) ++i;
  if (i < wire.size() && wire[i] == '+' && i + 1 < wire.size() && wire[i + 1] != '-') ++i;
  double value = 0.0;
  auto [end, error] = std::from_chars(wire.data() + i, wire.data() + wire.size(), value);
  (void)end;
  if (error == std::errc::result_out_of_range) return 0.0;
  return error == std::errc() ? value : 0.0;
}

}  // namespace kelvaro
