// Case-insensitive comparison of protocol words.  Command and field names
// on the wire are ASCII; only A-Z fold, so a cp1250 letter never matches a
// different byte and the result does not depend on the process locale.
#pragma once

#include <string_view>

namespace kelvaro {

constexpr char ToLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Words on the wire are nearly always spelled as the driver spells them.
  if (a == b) return true;
  for (size_t i = 0; i < a.size(); ++i)
    if (ToLowerAscii(a[i]) != ToLowerAscii(b[i])) return false;
  return true;
}

}  // namespace kelvaro
