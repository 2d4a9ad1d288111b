#include "connection/AsciiCase.h"

#include <cstring>

namespace kelvaro {

long FindNoCase(std::string_view needle, std::string_view haystack, long start) {
  if (start < 0) start = 0;
  const size_t from = static_cast<size_t>(start);
  if (from > haystack.size()) return -1;
  if (needle.size() > haystack.size() - from) return -1;
  if (needle.empty()) return start;

  const char first = ToLowerAscii(needle[0]);
  const bool firstIsLetter = first >= 'a' && first <= 'z';
  const char* const base = haystack.data();
  const size_t last = haystack.size() - needle.size();  // last position a match can begin at
  size_t at = from;
  while (at <= last) {
    // A needle that starts with a non-letter (the tags start with '<') lets
    // memchr skip to the candidates.
    if (!firstIsLetter) {
      const void* hit = std::memchr(base + at, static_cast<unsigned char>(first), last - at + 1);
      if (hit == nullptr) return -1;
      at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    } else if (ToLowerAscii(base[at]) != first) {
      ++at;
      continue;
    }
    size_t i = 1;
    while (i < needle.size() && ToLowerAscii(base[at + i]) == ToLowerAscii(needle[i])) ++i;
    if (i == needle.size()) return static_cast<long>(at);
    ++at;
  }
  return -1;
}

}  // namespace kelvaro
