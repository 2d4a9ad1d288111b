// The lowest layer of the message XML reader: a cursor over the document
// text, the word reader and name comparison that the tree builder and the
// navigation share, and NextToken, which cuts the text into markup tokens.
//
// Everything works in place on a NUL-terminated text.  Text is cp1250, so
// one character is one byte; bytes 0x80-0xFF are ordinary name and text
// bytes.  No function here ever reads past the terminating NUL.
#pragma once

#include <cstdint>
#include <string>

#include "xml/ByteClasses.h"

namespace kelvaro {

// A reading position in a NUL-terminated text that the cursor does not own.
struct TextCursor {
  int32_t wordStart = 0;    // first byte of the word last read (after an end tag: its name)
  int32_t wordEnd = -1;     // its last byte; wordStart - 1 when the word is empty
  int32_t nextOffset = 0;   // where reading continues
  const char* text = nullptr;
};

enum TokenKind : int32_t {
  TokenEndOfText = -2,              // the cursor stands on the terminating NUL
  TokenMalformed = -1,              // markup in error; the token's text holds the message
  TokenEndTag = 0,                  // </name ...>; the name is left in the cursor's word span
  TokenStartTag = 1,                // <name ...> or <name .../>
  TokenText = 2,                    // character data up to a '<', or through a '>' met first
  TokenWhitespace = 4,              // white space up to a '<' or the end of the text
  TokenCData = 8,                   // <![C ... ]]>
  TokenProcessingInstruction = 16,  // <? ... ?>
  TokenComment = 32,                // <!-- ... -->
  TokenDeclaration = 64,            // <!DOCTYPE ...> with nested markup, <!E..>, <!A..>, <!N..>
};

// XmlToken::flags: a start tag closed by "/>".
constexpr int32_t EmptyElementTag = 0x10000;

// What is wrong with a malformed token, kept as the parts of its message.
// A text full of bad markup has a message for every token of it, and the
// tree builder keeps only the first; making the text of every one would
// cost most of the load, so the text is made only when it is asked for.
struct MarkupError {
  enum Shape : int32_t {
    Incorrect,     // "Incorrect <word> at offset <offset>"
    Unterminated,  // "<word> at offset <offset> unterminated"
  };
  Shape shape = Incorrect;
  const char* word = "";  // a constant text: "tag name character", "Comment", ...
  int32_t offset = 0;

  std::string Text() const;
};

struct XmlToken {
  TokenKind kind = TokenEndOfText;
  int32_t start = 0;    // offset of the token's first byte
  int32_t length = 0;   // bytes in the token
  int32_t flags = 0;    // EmptyElementTag or 0
  std::string text;     // start tag's name, PI target or malformed-markup message; else untouched
  MarkupError error;    // a malformed token's message, as its parts; else untouched
};

// Advances offset over space, tab, line feed and carriage return.  Returns
// true when the byte it stops on is not the terminating NUL.
inline bool SkipWhitespace(const char* text, int32_t& offset) {
  while (text[offset] == ' ' || text[offset] == '\t' || text[offset] == '\n' || text[offset] == '\r') ++offset;
  return text[offset] != '\0';
}

// Reads one word at cursor.nextOffset into wordStart/wordEnd, stopping at
// white space and at < > = \ / ? !; a delimiter standing first is a word of
// its own.  Returns false, with an empty word at the stopping point, when
// only white space is left.
inline bool ReadWord(TextCursor& cursor) {
  const auto* text = reinterpret_cast<const unsigned char*>(cursor.text);
  int32_t p = cursor.nextOffset;
  if (!SkipWhitespace(cursor.text, p)) {
    cursor.wordStart = cursor.nextOffset = p;
    cursor.wordEnd = p - 1;
    return false;
  }
  cursor.wordStart = p;
  p = bytes::SkipRun(text, p, bytes::kWordStop);
  if (p == cursor.wordStart) ++p;  // '=' or '>' standing alone is a word
  cursor.wordEnd = p - 1;
  cursor.nextOffset = p;
  return true;
}

// True when the spanLength bytes at span equal the first bytes of name (case
// sensitive) and name continues with nothing, or with one of " =/[]" -- so
// the element name "Msg" answers to "Msg", "Msg/Data" and "Msg Command" but
// not to "Msgs".  name must be NUL-terminated; span need not be.
inline bool NameMatches(const char* span, int32_t spanLength, const char* name) {
  for (int32_t i = 0; i < spanLength; ++i) {
    if (name[i] == '\0' || name[i] != span[i]) return false;
  }
  return bytes::EndsAskedName(static_cast<unsigned char>(name[spanLength < 0 ? 0 : spanLength]));
}

// Reads the token at cursor.nextOffset into token and moves nextOffset
// behind it; for an end tag the cursor's word span is set to its name.  Bad
// markup is reported as a TokenMalformed token, never as a failure, so a
// caller can always go on with the next token.  At the terminating NUL the
// result is TokenEndOfText and the cursor does not move.
TokenKind NextToken(TextCursor& cursor, XmlToken& token);

class AttributeSpans;

// NextToken for the tree builder, which reads names in place: a start
// tag's name is not copied into token.text but stays where it stands, from
// token.start + 1 on, nameLength bytes long; and where its attributes lie
// is noted in spans (when not null).  A malformed token's message is left
// in token.error alone, as its parts, and token.text is not touched for it.
// Every other token is NextToken's.
TokenKind NextTokenInPlace(TextCursor& cursor, XmlToken& token, int32_t& nameLength, AttributeSpans* spans);

// The state machine that NextToken runs for markup other than start tags,
// end tags, text, white space and markup in error, which have loops of
// their own.  Given any token, it reads exactly what NextToken reads; the
// fuzzer holds the two against each other.
TokenKind NextTokenByteByByte(TextCursor& cursor, XmlToken& token);

}  // namespace kelvaro
