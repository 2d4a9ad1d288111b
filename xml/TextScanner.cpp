// The token scanner.  NextTokenByteByByte is the state machine that defines
// what a token is, one byte at a time; where its state is bound to stay the
// same for a run of bytes (a name, a quoted value, a comment) a table lookup
// loop skips the run.  NextToken hands it only the rare markup: start tags,
// end tags, text and white space -- all a message is made of -- have loops
// of their own that give the same tokens, and so has markup in error,
// which a hostile message may repeat by the hundred thousand.

#include "xml/TextScanner.h"

#include <cstring>

#include "platform/Format.h"
#include "xml/AttributeSpans.h"
#include "xml/ByteClasses.h"

namespace kelvaro {
namespace {

using bytes::IsWhitespace;
using bytes::kNameStart;
using bytes::kNameStop;
using bytes::kNotWhitespace;
using bytes::MakeTable;
using bytes::SkipRun;
using bytes::SkipToQuote;
using ByteTable = bytes::Table;

// Bytes a start tag's body has to look at outside quotes.
constexpr ByteTable kTagBodyStop =
    MakeTable([](unsigned c) { return c == 0 || c == '>' || c == '"' || c == '\''; });
// Bytes character data has to look at: its end at '<', or a stray '>'.
constexpr ByteTable kTextStop = MakeTable([](unsigned c) { return c == 0 || c == '<' || c == '>'; });
// Bytes an end tag, comment, PI or CDATA section has to look at.
constexpr ByteTable kGtStop = MakeTable([](unsigned c) { return c == 0 || c == '>'; });

constexpr int kNoByte = -1;  // last/beforeLast before any byte of a tag body

// The construct named in the message for a text that ends inside it.
const char* UnterminatedWord(TokenKind kind, bool inDoctype) {
  if (inDoctype || kind == TokenDeclaration) return "Doctype";
  switch (kind) {
    case TokenStartTag: return "Element tag";
    case TokenEndTag: return "Element end tag";
    case TokenCData: return "CDATA Section";
    case TokenProcessingInstruction: return "Processing instruction";
    case TokenComment: return "Comment";
    default: return "tag";
  }
}

TokenKind FinishToken(TextCursor& cursor, XmlToken& token, TokenKind kind, int32_t end) {
  cursor.nextOffset = end + 1;
  token.kind = kind;
  token.length = end + 1 - token.start;
  return kind;
}

TokenKind Unterminated(TextCursor& cursor, XmlToken& token, const char* word, int32_t nul) {
  token.error = MarkupError{MarkupError::Unterminated, word, token.start};
  return FinishToken(cursor, token, TokenMalformed, nul - 1);
}

// The state machine proper; a malformed token's message is left in
// token.error alone.
TokenKind ScanByteByByte(TextCursor& cursor, XmlToken& token);

// The shapes a message is made of get loops of their own.  Each gives the
// very token that the general state machine in NextToken would give.

// Where an element's name ends for the attribute reader too: it stops at
// '=' and '?' as well (FindAttribute reads the name as a token).
constexpr ByteTable kPlainNameStop =
    MakeTable([](unsigned c) { return kNameStop[c] || c == '=' || c == '?'; });
// Where an attribute name of the plain shape ends; a quote inside one
// makes the tag irregular.
constexpr ByteTable kPlainAttributeNameStop =
    MakeTable([](unsigned c) { return bytes::kAttributeNameStop[c] || c == '"' || c == '\''; });

// Where a quoted value ends, or holds its first '&'.
constexpr ByteTable kDoubleQuoteOrAmpersand = MakeTable([](unsigned c) { return c == 0 || c == '"' || c == '&'; });
constexpr ByteTable kSingleQuoteOrAmpersand = MakeTable([](unsigned c) { return c == 0 || c == '\'' || c == '&'; });

// ' name="value"' at p, the plain shape, noted in spans: returns the offset
// behind the closing quote, or -1 when the bytes at p are not of that shape
// or the tag holds more attributes than are noted
// (nothing read then counts), or -2 when they are the tag's tail, white
// space and then '>', '/' or '?', where FindAttribute stops reading.
int32_t PlainAttribute(const unsigned char* text, int32_t p, AttributeSpans& spans) {
  // Mostly a single blank before the name.
  const int32_t name = text[p] == ' ' && !IsWhitespace(text[p + 1]) ? p + 1 : SkipRun(text, p, kNotWhitespace);
  const unsigned char first = text[name];
  if (first == '>' || first == '/' || first == '?') return -2;
  const int32_t nameEnd = SkipRun(text, name, kPlainAttributeNameStop);
  if (nameEnd == name || text[nameEnd] != '=') return -1;
  const unsigned char quote = text[nameEnd + 1];
  if (quote != '"' && quote != '\'') return -1;
  // The value, noting on the way whether it holds an '&'.
  const ByteTable& stop = quote == '"' ? kDoubleQuoteOrAmpersand : kSingleQuoteOrAmpersand;
  int32_t close = SkipRun(text, nameEnd + 2, stop);
  const bool reference = text[close] == '&';
  if (reference) close = SkipToQuote(text, close + 1, quote);
  if (text[close] == 0) return -1;  // cut short: the general loop reports it
  if (!spans.Add(AttributeSpan{name, nameEnd - name, close - nameEnd - 2, reference})) return -1;
  return close + 1;
}

// '<a x="1" y='2'>', '<a/>': from the byte after the '<'.  The name is left
// in place; nameLength tells its length.  With spans, where the attributes
// of a plain tag lie is noted on the way (AttributeSpans.h); the tag is read
// as it would be without.
TokenKind ScanStartTag(TextCursor& cursor, XmlToken& token, const unsigned char* text, int32_t& nameLength,
                       AttributeSpans* spans) {
  const int32_t start = token.start;
  int32_t nameEnd;
  int32_t p;
  if (spans != nullptr) {
    spans->BeginTag();
    nameEnd = SkipRun(text, start + 1, kPlainNameStop);
    p = nameEnd;
    if (!kNameStop[text[nameEnd]]) {
      spans->Irregular();  // '<a=b ...', '<a?b ...'
      nameEnd = SkipRun(text, nameEnd, kNameStop);
      p = nameEnd;
    } else {
      // The plain shape, attribute by attribute, for as long as it lasts.
      for (;;) {
        const int32_t behind = PlainAttribute(text, p, *spans);
        if (behind >= 0) {
          p = behind;
          continue;
        }
        if (behind == -1) spans->Irregular();
        break;
      }
    }
  } else {
    nameEnd = SkipRun(text, start + 1, kNameStop);
    p = nameEnd;
  }
  if (text[nameEnd] == 0) return Unterminated(cursor, token, "Element tag", nameEnd);
  nameLength = nameEnd - start - 1;
  for (;;) {
    p = SkipRun(text, p, kTagBodyStop);
    const unsigned char c = text[p];
    if (c == 0) return Unterminated(cursor, token, "Element tag", p);
    if (c == '>') break;
    p = SkipToQuote(text, p + 1, c);  // '"...' or "'...": '>' is hidden
    if (text[p] == 0) return Unterminated(cursor, token, "Element tag", p);
    ++p;
  }
  // '.../>' where the '/' follows the name, a blank or a closing quote; the
  // bytes before the name's end do not count.
  if (p - 1 >= nameEnd && text[p - 1] == '/' &&
      (p - 2 < nameEnd || IsWhitespace(text[p - 2]) || text[p - 2] == '\'' || text[p - 2] == '"')) {
    token.flags |= EmptyElementTag;
  }
  return FinishToken(cursor, token, TokenStartTag, p);
}

// '</a>', '</a x>': from the byte after the '/'.
TokenKind ScanEndTag(TextCursor& cursor, XmlToken& token, const unsigned char* text) {
  const int32_t nameStart = token.start + 2;
  const int32_t nameEnd = SkipRun(text, nameStart, kNameStop);
  if (text[nameEnd] == 0) return Unterminated(cursor, token, "Element end tag", nameEnd);
  cursor.wordStart = nameStart;
  cursor.wordEnd = nameEnd - 1;
  const int32_t p = SkipRun(text, nameEnd, kGtStop);
  if (text[p] == 0) return Unterminated(cursor, token, "Element end tag", p);
  return FinishToken(cursor, token, TokenEndTag, p);
}

// Character data from p on: up to a '<' or the end, or through a '>'.
TokenKind ScanText(TextCursor& cursor, XmlToken& token, const unsigned char* text, int32_t p) {
  p = SkipRun(text, p, kTextStop);
  return FinishToken(cursor, token, TokenText, text[p] == '>' ? p : p - 1);
}

// White space up to a '<' or the end; any other byte makes it character
// data, that byte included.
TokenKind ScanWhitespace(TextCursor& cursor, XmlToken& token, const unsigned char* text) {
  const int32_t p = SkipRun(text, token.start + 1, kNotWhitespace);
  if (text[p] == '<' || text[p] == 0) return FinishToken(cursor, token, TokenWhitespace, p - 1);
  return ScanText(cursor, token, text, p + 1);
}

// Bytes a malformed stretch has to look at outside quotes: its end at '>'
// or before the next '<', and the quotes that hide a '>'.
constexpr ByteTable kMalformedStop =
    MakeTable([](unsigned c) { return c == 0 || c == '>' || c == '<' || c == '"' || c == '\''; });
// Inside quotes only the closing quote counts, and a '<', which ends the
// stretch even there.
constexpr ByteTable kMalformedDoubleQuoted = MakeTable([](unsigned c) { return c == 0 || c == '"' || c == '<'; });
constexpr ByteTable kMalformedSingleQuoted = MakeTable([](unsigned c) { return c == 0 || c == '\'' || c == '<'; });

// '<1 x="a>b">', '<<', '<!x>': markup in error, from p, the byte after the
// one that made it so (that byte is looked at for nothing else, so '<>'
// does not end at its own '>').  The stretch runs through the next '>'
// outside quotes, or up to the next '<', or to the end of the text, where
// the message becomes the unterminated one.
TokenKind ScanMalformed(TextCursor& cursor, XmlToken& token, const unsigned char* text, int32_t p, const char* word) {
  token.error = MarkupError{MarkupError::Incorrect, word, token.start};
  for (;;) {
    p = SkipRun(text, p, kMalformedStop);
    unsigned char c = text[p];
    if (c == '"' || c == '\'') {
      p = SkipRun(text, p + 1, c == '"' ? kMalformedDoubleQuoted : kMalformedSingleQuoted);
      if (text[p] == c) {
        ++p;
        continue;
      }
      c = text[p];  // '<' or the end, inside the quotes
    }
    if (c == '>') return FinishToken(cursor, token, TokenMalformed, p);
    if (c == '<') return FinishToken(cursor, token, TokenMalformed, p - 1);
    return Unterminated(cursor, token, "tag", p);
  }
}

// The word of the message for markup that is in error at its second to
// fourth byte, and where its stretch goes on; null for any other markup.
// The markup in question: '<' with no name after it, '<!' with no known
// keyword, '<!-' with no second '-', '<![' with no 'C'.
const char* IncorrectMarkupWord(const unsigned char* text, int32_t start, int32_t& rest) {
  const unsigned char second = text[start + 1];
  if (second != '!') {
    if (second == 0 || kNameStart[second] || second == '/' || second == '?') return nullptr;
    rest = start + 2;
    return "tag name character";
  }
  const unsigned char third = text[start + 2];
  switch (third) {
    case 0:
    case 'D':
    case 'E':
    case 'A':
    case 'N':
      return nullptr;
    case '-':
    case '[': {
      const unsigned char fourth = text[start + 3];
      if (fourth == 0 || fourth == (third == '-' ? '-' : 'C')) return nullptr;
      rest = start + 4;
      return third == '-' ? "comment tag" : "tag";
    }
    default:
      rest = start + 3;
      return "! tag";
  }
}

}  // namespace

std::string MarkupError::Text() const {
  if (shape == Unterminated) return platform::Format("%s at offset %d unterminated", word, static_cast<int>(offset));
  return platform::Format("Incorrect %s at offset %d", word, static_cast<int>(offset));
}

TokenKind NextToken(TextCursor& cursor, XmlToken& token) {
  int32_t nameLength = 0;
  const TokenKind kind = NextTokenInPlace(cursor, token, nameLength, nullptr);
  if (kind == TokenStartTag) token.text.assign(cursor.text + token.start + 1, static_cast<size_t>(nameLength));
  if (kind == TokenMalformed) token.text = token.error.Text();
  return kind;
}

TokenKind NextTokenInPlace(TextCursor& cursor, XmlToken& token, int32_t& nameLength, AttributeSpans* spans) {
  const auto* text = reinterpret_cast<const unsigned char*>(cursor.text);
  const int32_t start = cursor.nextOffset;
  token.start = start;
  token.flags = 0;
  if (text[start] == 0) {
    token.length = 0;
    token.kind = TokenEndOfText;
    return TokenEndOfText;
  }
  const unsigned char first = text[start];
  if (first == '<') {
    if (kNameStart[text[start + 1]]) return ScanStartTag(cursor, token, text, nameLength, spans);
    if (text[start + 1] == '/') return ScanEndTag(cursor, token, text);
    int32_t rest;
    if (const char* word = IncorrectMarkupWord(text, start, rest)) {
      return ScanMalformed(cursor, token, text, rest, word);
    }
  } else if (IsWhitespace(first)) {
    return ScanWhitespace(cursor, token, text);
  } else {
    return ScanText(cursor, token, text, start + 1);
  }
  // Everything else -- comments, CDATA, PIs, declarations -- byte by byte.
  return ScanByteByByte(cursor, token);
}

TokenKind NextTokenByteByByte(TextCursor& cursor, XmlToken& token) {
  const TokenKind kind = ScanByteByByte(cursor, token);
  if (kind == TokenMalformed) token.text = token.error.Text();
  return kind;
}

namespace {

TokenKind ScanByteByByte(TextCursor& cursor, XmlToken& token) {
  const auto* text = reinterpret_cast<const unsigned char*>(cursor.text);
  const int32_t start = cursor.nextOffset;
  token.start = start;
  token.flags = 0;
  if (text[start] == 0) {
    token.length = 0;
    token.kind = TokenEndOfText;
    return TokenEndOfText;
  }

  TokenKind kind = TokenMalformed;  // until the first bytes tell what the token is
  bool afterLt = false, afterBang = false, afterBangDash = false, afterBangBracket = false;
  bool inWhitespace = false, inDoctype = false, inSingleQuote = false, inDoubleQuote = false;
  const char* terminator = nullptr;  // ">", "<", "?>", "-->" or "]]>"; null = none yet
  int32_t terminatorLength = 0;
  int32_t nameStart = -1;  // offset where the name being read began; -1 = none
  int last = kNoByte, beforeLast = kNoByte;
  int32_t mark = start;  // offset named in an incorrect-markup message
  int32_t p = start;
  int32_t end;           // last byte of the token

  auto setTerminator = [&](const char* bytes) {
    terminator = bytes;
    terminatorLength = static_cast<int32_t>(std::strlen(bytes));
  };

  for (;;) {
    const unsigned char c = text[p];

    // The text ends: character data and white space end with it, anything
    // else is reported as cut short.
    if (c == 0) {
      end = p - 1;
      if (kind != TokenText && kind != TokenWhitespace) {
        token.error = MarkupError{MarkupError::Unterminated, UnterminatedWord(kind, inDoctype), start};
        kind = TokenMalformed;
      }
      break;
    }

    // '<name' ... up to white space, '/' or '>': the name is complete.
    if (nameStart >= 0) {
      if (kind == TokenEndTag) {
        cursor.wordStart = nameStart;
        cursor.wordEnd = p - 1;
      } else {
        token.text.assign(cursor.text + nameStart, static_cast<size_t>(p - nameStart));
      }
      nameStart = -1;
      last = beforeLast = kNoByte;
    }

    if (terminator != nullptr) {
      if (c == '>' && !inSingleQuote && !inDoubleQuote) {
        // '<...>' or '<?...?>', '<!--...-->', '<![C...]]>': a '>' outside
        // quotes, which ends the token once the bytes before it complete
        // its terminator.
        mark = p;
        bool completed;
        if (terminatorLength == 1) {
          completed = true;
          // '<a/>', '<a x="1"/>', '<a />' -- but not '<a x=1/>', whose '/'
          // belongs to the unquoted value.
          if (kind == TokenStartTag && last == '/' &&
              (beforeLast == kNoByte || IsWhitespace(static_cast<unsigned>(beforeLast)) || beforeLast == '\'' ||
               beforeLast == '"')) {
            token.flags |= EmptyElementTag;
          }
        } else {
          completed = p > terminatorLength &&
                      std::memcmp(text + p - (terminatorLength - 1), terminator,
                                  static_cast<size_t>(terminatorLength - 1)) == 0;
        }
        if (completed) {
          terminator = nullptr;
          if (!inDoctype) {
            end = p;
            break;
          }
          // '<!DOCTYPE d [<!ENTITY ...>' -- a nested construct ended; the
          // declaration goes on.
        }
      } else if (c == '<' && (kind == TokenText || kind == TokenMalformed)) {
        // 'abc<' or '<1ab<': character data and a malformed stretch end
        // before the next markup.
        end = p - 1;
        break;
      } else if (kind == TokenStartTag || kind == TokenDeclaration || kind == TokenMalformed) {
        // '<a x="..."' or "<a x='...'": quotes hide '>' from the end test.
        if (c == '"' && !inSingleQuote) inDoubleQuote = !inDoubleQuote;
        else if (c == '\'' && !inDoubleQuote) inSingleQuote = !inSingleQuote;
        if (kind == TokenStartTag) {
          beforeLast = last;
          last = c;
        }
      }
    } else if (!afterLt && !afterBang && !afterBangDash && !afterBangBracket && !inWhitespace && !inDoctype &&
               !inSingleQuote && !inDoubleQuote) {
      // The token's first byte: '<' opens markup, white space may be only
      // white space, anything else is character data.
      if (c == '<') {
        afterLt = true;
      } else if (IsWhitespace(c)) {
        kind = TokenWhitespace;
        inWhitespace = true;
      } else {
        kind = TokenText;
        setTerminator("<");
      }
    } else if (inWhitespace) {
      // '  <': white space up to markup.  '  x': character data after all.
      if (c == '<') {
        end = p - 1;
        break;
      }
      if (!IsWhitespace(c)) {
        inWhitespace = false;
        kind = TokenText;
        setTerminator("<");
      }
    } else if (afterLt) {
      afterLt = false;
      if (kNameStart[c]) {  // '<a'
        kind = TokenStartTag;
        setTerminator(">");
        nameStart = p;
      } else if (c == '/') {  // '</'
        kind = TokenEndTag;
        setTerminator(">");
        nameStart = p + 1;
      } else if (c == '!') {  // '<!'
        afterBang = true;
      } else if (c == '?') {  // '<?'
        kind = TokenProcessingInstruction;
        setTerminator("?>");
        nameStart = p + 1;
      } else {  // '<1', '< ', '<<'
        token.error = MarkupError{MarkupError::Incorrect, "tag name character", mark};
        kind = TokenMalformed;
        setTerminator(">");
      }
    } else if (afterBang) {
      afterBang = false;
      if (c == '-') {  // '<!-'
        afterBangDash = true;
      } else if (c == '[' && !inDoctype) {  // '<!['
        afterBangBracket = true;
      } else if (c == 'D' && !inDoctype) {  // '<!D'
        inDoctype = true;
      } else {
        setTerminator(">");
        if (c == 'E' || c == 'A' || c == 'N') {  // '<!ENTITY', '<!ATTLIST', '<!NOTATION'
          kind = TokenDeclaration;
        } else {  // '<!x'
          token.error = MarkupError{MarkupError::Incorrect, "! tag", mark};
          kind = TokenMalformed;
        }
      }
    } else if (afterBangDash) {
      afterBangDash = false;
      if (c == '-') {  // '<!--'
        kind = TokenComment;
        setTerminator("-->");
      } else {  // '<!-x'
        token.error = MarkupError{MarkupError::Incorrect, "comment tag", mark};
        kind = TokenMalformed;
        setTerminator(">");
      }
    } else if (afterBangBracket) {
      afterBangBracket = false;
      if (c == 'C') {  // '<![C'
        kind = TokenCData;
        setTerminator("]]>");
      } else {  // '<![x'
        token.error = MarkupError{MarkupError::Incorrect, "tag", mark};
        kind = TokenMalformed;
        setTerminator(">");
      }
    } else if (inDoctype) {
      // '<!DOCTYPE ... <' opens nested markup; '<!DOCTYPE ... >' ends it.
      if (c == '<') {
        afterLt = true;
      } else if (c == '>') {
        kind = TokenDeclaration;
        end = p;
        break;
      }
    }

    ++p;

    // Runs of bytes that would leave the state as it is.
    if (nameStart >= 0) {
      p = SkipRun(text, p, kNameStop);
    } else if (terminator != nullptr) {
      const int32_t runStart = p;
      switch (kind) {
        case TokenStartTag:
          if (inDoubleQuote) p = SkipToQuote(text, p, '"');
          else if (inSingleQuote) p = SkipToQuote(text, p, '\'');
          else p = SkipRun(text, p, kTagBodyStop);
          if (p > runStart) {
            beforeLast = p - runStart >= 2 ? text[p - 2] : last;
            last = text[p - 1];
          }
          break;
        case TokenText:
          p = SkipRun(text, p, kTextStop);
          break;
        case TokenEndTag:
        case TokenComment:
        case TokenProcessingInstruction:
        case TokenCData:
          p = SkipRun(text, p, kGtStop);
          break;
        default:
          break;
      }
    } else if (inWhitespace) {
      p = SkipRun(text, p, kNotWhitespace);
    }
  }

  cursor.nextOffset = end + 1;
  token.kind = kind;
  token.length = end + 1 - start;
  return kind;
}

}  // namespace
}  // namespace kelvaro
