// The byte classes of the reader's text, as lookup tables shared by the
// scanner and the attribute reader.  Text is cp1250: one byte is one
// character, and every table entry for the terminating NUL stops a run.
#pragma once

#include <array>
#include <cstdint>

namespace kelvaro::bytes {

using Table = std::array<bool, 256>;

constexpr bool IsWhitespace(unsigned c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

template <typename Predicate>
constexpr Table MakeTable(Predicate predicate) {
  Table table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = predicate(c);
  return table;
}

// The bytes that may follow an element or attribute name inside a name the
// caller asks for: the end of it, or one of " =/[]", so that "Msg" answers to
// "Msg", "Msg/Data" and "Msg Command" but not to "Msgs".
constexpr bool EndsAskedName(unsigned c) {
  return c == 0 || c == ' ' || c == '=' || c == '/' || c == '[' || c == ']';
}

inline constexpr Table kNotWhitespace = MakeTable([](unsigned c) { return !IsWhitespace(c); });
// Bytes that may follow '<' in a start tag.  Every byte from 'a' up counts,
// which takes in all of cp1250's letters above 0x7F.
inline constexpr Table kNameStart =
    MakeTable([](unsigned c) { return (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x61; });
// Where a name inside a tag ends.
inline constexpr Table kNameStop =
    MakeTable([](unsigned c) { return c == 0 || IsWhitespace(c) || c == '/' || c == '>'; });
// Where a word read by ReadWord ends.
inline constexpr Table kWordStop = MakeTable([](unsigned c) {
  return c == 0 || IsWhitespace(c) || c == '<' || c == '>' || c == '=' || c == '\\' || c == '/' || c == '?' ||
         c == '!';
});
// Where an unquoted attribute value ends ("Value=1/>" gives "1/").
inline constexpr Table kValueStop = MakeTable([](unsigned c) { return c == 0 || IsWhitespace(c) || c == '>'; });
// Where an attribute name (or any unquoted token outside a value) ends.
inline constexpr Table kAttributeNameStop = MakeTable(
    [](unsigned c) { return c == 0 || IsWhitespace(c) || c == '>' || c == '=' || c == '/' || c == '?'; });

// Where a quoted value ends: its closing quote or the NUL.
inline constexpr Table kDoubleQuoteStop = MakeTable([](unsigned c) { return c == 0 || c == '"'; });
inline constexpr Table kSingleQuoteStop = MakeTable([](unsigned c) { return c == 0 || c == '\''; });

// The offset of the first byte at or after p that is in stop; every table
// stops at the NUL, so nothing past the end of the text is read.  Four bytes
// a round: each byte is looked at only once the one before it did not stop
// the run, so the NUL still ends every read.
inline int32_t SkipRun(const unsigned char* text, int32_t p, const Table& stop) {
  const unsigned char* s = text + p;
  for (;; s += 4) {
    if (stop[s[0]]) break;
    if (stop[s[1]]) {
      s += 1;
      break;
    }
    if (stop[s[2]]) {
      s += 2;
      break;
    }
    if (stop[s[3]]) {
      s += 3;
      break;
    }
  }
  return static_cast<int32_t>(s - text);
}

// The offset of the first quote byte or NUL at or after p.
inline int32_t SkipToQuote(const unsigned char* text, int32_t p, unsigned char quote) {
  if (quote == '"') return SkipRun(text, p, kDoubleQuoteStop);
  if (quote == '\'') return SkipRun(text, p, kSingleQuoteStop);
  for (;; ++p) {
    const unsigned char c = text[p];
    if (c == quote || c == 0) return p;
  }
}

}  // namespace kelvaro::bytes
