// Case-insensitive comparison and search of protocol words.  Command and
// field names and the message tags on the wire are ASCII; only A-Z fold, so
// a cp1250 letter never matches a different byte and the result does not
// depend on the process locale.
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

// Byte position of the first occurrence of needle in haystack that begins
// at or after start, ignoring the case of the ASCII letters A to Z (no
// other byte is folded, cp1250 letters included); -1 when there is none or
// start lies beyond the end of haystack.  A negative start counts as 0.
// Neither text is copied.
long FindNoCase(std::string_view needle, std::string_view haystack, long start);

}  // namespace kelvaro
