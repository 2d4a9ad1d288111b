// Decoding of references in attribute values.  The conversion rules are
// written out here rather than taken from strtol and wctomb, whose answers
// would follow the process locale: a message must decode the same whatever
// locale the host process runs in.

#include "xml/Unescape.h"

#include <cstring>

namespace kelvaro {
namespace {

// strtol's leading white space in the C locale.
constexpr bool IsCSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// The value strtol would give for the count bytes at digits in base 10 or
// 16: leading white space, a sign, for base 16 an optional 0x, then digits
// up to the first byte that is not one.  count is at most 7, so the value
// cannot overflow.
long ParseNumber(const char* digits, int count, int base) {
  int i = 0;
  while (i < count && IsCSpace(digits[i])) ++i;
  bool negative = false;
  if (i < count && (digits[i] == '+' || digits[i] == '-')) negative = digits[i++] == '-';
  if (base == 16 && i + 2 < count && digits[i] == '0' && (digits[i + 1] == 'x' || digits[i + 1] == 'X') &&
      DigitValue(digits[i + 2]) < 16) {
    i += 2;  // "0x41"; a bare "0x" is the number 0, as it is for strtol
  }
  long value = 0;
  for (; i < count && DigitValue(digits[i]) < base; ++i) value = value * base + DigitValue(digits[i]);
  return negative ? -value : value;
}

struct NamedEntity {
  const char* name;  // after the '&', with its ';'
  int length;
  char byte;
};
constexpr NamedEntity kNamedEntities[] = {
    {"lt;", 3, '<'}, {"amp;", 4, '&'}, {"gt;", 3, '>'}, {"apos;", 5, '\''}, {"quot;", 5, '"'},
};

// A character reference at source[i] == '&', source[i + 1] == '#': on
// success its byte is stored and the offset behind its ';' returned; 0 when
// it does not decode.
int DecodeCharacterReference(const char* source, int i, int length, char& byte) {
  int digits = i + 2;
  int base = 10;
  if (digits < length && source[digits] == 'x') {  // '&#x'; an upper-case X is not taken
    base = 16;
    ++digits;
  }
  // The ';' may stand at most seven bytes behind the prefix.
  int semicolon = -1;
  for (int k = digits; k < length && k <= digits + 7; ++k) {
    if (source[k] == ';') {
      semicolon = k;
      break;
    }
  }
  if (semicolon < 0) return 0;
  const unsigned code = static_cast<unsigned long>(ParseNumber(source + digits, semicolon - digits, base)) & 0xFFFF;
  // One byte a character: codes 1-255 are that byte; 0 and anything wider
  // have no byte.
  if (code == 0 || code > 0xFF) return 0;
  byte = static_cast<char>(code);
  return semicolon + 1;
}

}  // namespace

std::string UnescapeText(const char* source, int length) {
  if (source == nullptr) return std::string();
  if (length == -1) length = static_cast<int>(std::strlen(source));
  if (length <= 0) return std::string();

  const char* ampersand = static_cast<const char*>(std::memchr(source, '&', static_cast<size_t>(length)));
  if (ampersand == nullptr) return std::string(source, static_cast<size_t>(length));
  const int plain = static_cast<int>(ampersand - source);

  std::string result;
  result.reserve(static_cast<size_t>(length));  // decoding never lengthens the text
  result.append(source, static_cast<size_t>(plain));
  int i = plain;
  while (i < length) {
    const char* next = static_cast<const char*>(std::memchr(source + i, '&', static_cast<size_t>(length - i)));
    if (next == nullptr) {
      result.append(source + i, static_cast<size_t>(length - i));
      break;
    }
    const int at = static_cast<int>(next - source);
    result.append(source + i, static_cast<size_t>(at - i));
    i = at;

    int behind = 0;
    char byte = 0;
    if (i + 1 < length && source[i + 1] == '#') {
      behind = DecodeCharacterReference(source, i, length, byte);
    } else {
      for (const NamedEntity& entity : kNamedEntities) {
        if (i + entity.length < length && std::memcmp(source + i + 1, entity.name, entity.length) == 0) {
          behind = i + 1 + entity.length;
          byte = entity.byte;
          break;
        }
      }
    }
    if (behind > 0) {
      result.push_back(byte);
      i = behind;
    } else {
      result.push_back('&');  // not a reference we know: copied as it stands
      ++i;
    }
  }
  return result;
}

}  // namespace kelvaro
