/*
 * Runs the tokenizer over short texts and compares each token's kind, byte offset, byte length,
 * empty-tag flag and name or message with a table. ScanAll drives a scanner from offset 0 to the
 * end of the text, checking on the way that the tokens join without gaps; its one-argument form
 * does so with both scanners and requires equal results. The remaining tests call the helpers for
 * words, names and white space directly. Spans are given as a first and a last byte, both
 * inclusive, so an empty span ends one before it starts.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/TextScanner.h"

namespace kelvaro {
namespace {

// One scanned token, as a test compares it.  name is the token's text for
// start tags, PIs and malformed markup, and the cursor's word for end tags.
struct Scanned {
  TokenKind kind;
  int32_t start;
  int32_t length;
  bool empty;
  std::string name;
  bool operator==(const Scanned&) const = default;
};

// Lets a failed comparison print the tokens field by field instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const Scanned& t) {
  return out << "{" << t.kind << ", " << t.start << ", " << t.length << ", " << t.empty << ", \"" << t.name
             << "\"}";
}

using Scanner = TokenKind (*)(TextCursor&, XmlToken&);

// Collects tokens until the scanner reports the end of the text. The cursor alone carries the
// position from call to call, so a token must start where the cursor stood and leave it just
// behind itself; together the two checks show that no byte is skipped or read twice.
std::vector<Scanned> ScanAll(const std::string& text, Scanner scanner) {
  TextCursor cursor;
  cursor.text = text.c_str();
  XmlToken token;
  std::vector<Scanned> tokens;
  for (;;) {
    const int32_t before = cursor.nextOffset;
    const TokenKind kind = scanner(cursor, token);
    if (kind == TokenEndOfText) {
      EXPECT_EQ(cursor.nextOffset, before) << "end of text moved the cursor";
      break;
    }
    EXPECT_EQ(token.start, before);
    EXPECT_EQ(cursor.nextOffset, token.start + token.length) << "the next token starts behind this one";
    EXPECT_GT(token.length, 0) << "a token that does not advance would loop";
    std::string name;
    // For malformed markup token.text holds the error message, so comparing name also checks the
    // wording and the offset in it.
    if (kind == TokenStartTag || kind == TokenProcessingInstruction || kind == TokenMalformed) name = token.text;
    // wordEnd is the last byte of the name, hence the + 1: "</Msg >" has its word at 2 to 4, which
    // gives 3 bytes. For "</>" the word must end one before it starts to give a length of 0.
    if (kind == TokenEndTag) name = text.substr(cursor.wordStart, cursor.wordEnd - cursor.wordStart + 1);
    tokens.push_back({kind, token.start, token.length, (token.flags & EmptyElementTag) != 0, name});
  }
  return tokens;
}

// NextToken's loops for common tokens and its byte-by-byte state machine
// must read every text alike.
std::vector<Scanned> ScanAll(const std::string& text) {
  // The result of NextToken is what the caller compares with its table, so a row can fail here
  // because the scanners disagree, there because the tokens are wrong, or in both places.
  std::vector<Scanned> tokens = ScanAll(text, NextToken);
  EXPECT_EQ(ScanAll(text, NextTokenByteByByte), tokens) << "the byte-by-byte scanner differs";
  return tokens;
}

struct ScanCase {
  const char* why;
  std::string text;
  std::vector<Scanned> tokens;
};

TEST(TextScanner, TokensOfTable) {
  // Offsets and lengths count bytes, and the tokens of a row cover its whole text. In "<>a>" the
  // byte after '<' is taken as a bad name character before any search for the end, so the token
  // runs on to the '>' at 3 and is 4 long. In "<<<<<" each error takes two bytes and stops before
  // the next '<', leaving a single one at 4. A literal such as "\xE8" "a" is split because a hex
  // escape would otherwise swallow the 'a' as another digit.
  const ScanCase cases[] = {
      {"empty-element tag", "<a/>", {{TokenStartTag, 0, 4, true, "a"}}},
      {"quoted value before '/>'", "<a x='1'/>", {{TokenStartTag, 0, 10, true, "a"}}},
      {"blank before '/>'", "<a x=\"1\" />", {{TokenStartTag, 0, 11, true, "a"}}},
      {"'/' of an unquoted value is no empty tag", "<a x=1/>", {{TokenStartTag, 0, 8, false, "a"}}},
      {"'>' in quotes does not end the tag", "<a x=\"1/>\">", {{TokenStartTag, 0, 11, false, "a"}}},
      {"'>' in single quotes does not end the tag", "<a x='>'>", {{TokenStartTag, 0, 9, false, "a"}}},
      {"start tag with a tab in it", "<Data\tField=\"x\">", {{TokenStartTag, 0, 16, false, "Data"}}},
      {"cp1250 bytes are name bytes", "<\xE8" "a\x9A/>", {{TokenStartTag, 0, 6, true, "\xE8" "a\x9A"}}},
      {"end tag with a blank", "</Msg >", {{TokenEndTag, 0, 7, false, "Msg"}}},
      {"end tag with no name", "</>", {{TokenEndTag, 0, 3, false, ""}}},
      {"comment with '->' inside", "<!-- a -> b -->", {{TokenComment, 0, 15, false, ""}}},
      {"CDATA holding '<'", "<![CDATA[x<y]]>", {{TokenCData, 0, 15, false, ""}}},
      {"doctype with nested markup", "<!DOCTYPE d [<!ENTITY e \"v>w\">]>", {{TokenDeclaration, 0, 32, false, ""}}},
      {"lone entity declaration", "<!ENTITY e 'x'>", {{TokenDeclaration, 0, 15, false, ""}}},
      {"processing instruction", "<?xml version=\"1.0\"?><a/>",
       {{TokenProcessingInstruction, 0, 21, false, "xml"}, {TokenStartTag, 21, 4, true, "a"}}},
      {"'<?>' after the first bytes is complete", "x<?>",
       {{TokenText, 0, 1, false, ""}, {TokenProcessingInstruction, 1, 3, false, ""}}},
      {"'<?>' at offset 0 is not complete", "<?>",
       {{TokenMalformed, 0, 3, false, "Processing instruction at offset 0 unterminated"}}},
      {"'>' ends character data and is part of it", "a>b<c/>",
       {{TokenText, 0, 2, false, ""}, {TokenText, 2, 1, false, ""}, {TokenStartTag, 3, 4, true, "c"}}},
      {"white space up to markup", " \r\n\t<a/>  ",
       {{TokenWhitespace, 0, 4, false, ""}, {TokenStartTag, 4, 4, true, "a"}, {TokenWhitespace, 8, 2, false, ""}}},
      {"white space turning into text", "  x <a/>y",
       {{TokenText, 0, 4, false, ""}, {TokenStartTag, 4, 4, true, "a"}, {TokenText, 8, 1, false, ""}}},
      {"bad name character", "<1a>", {{TokenMalformed, 0, 4, false, "Incorrect tag name character at offset 0"}}},
      {"malformed stretch ends before '<'", "<=x<a/>",
       {{TokenMalformed, 0, 3, false, "Incorrect tag name character at offset 0"}, {TokenStartTag, 3, 4, true, "a"}}},
      {"bad '!' markup", "<!x>", {{TokenMalformed, 0, 4, false, "Incorrect ! tag at offset 0"}}},
      {"bad comment opening", "<!-x>", {{TokenMalformed, 0, 5, false, "Incorrect comment tag at offset 0"}}},
      {"bad CDATA opening", "<![X>", {{TokenMalformed, 0, 5, false, "Incorrect tag at offset 0"}}},
      {"'<>' does not end at its own '>'", "<>a>",
       {{TokenMalformed, 0, 4, false, "Incorrect tag name character at offset 0"}}},
      {"a quote right after '<' hides nothing", "<\"a>\"b>",
       {{TokenMalformed, 0, 4, false, "Incorrect tag name character at offset 0"}, {TokenText, 4, 3, false, ""}}},
      {"'>' in quotes does not end bad markup", "<1 x=\"a>b\">",
       {{TokenMalformed, 0, 11, false, "Incorrect tag name character at offset 0"}}},
      {"a double quote inside single quotes", "<1 x='a\"b>'>",
       {{TokenMalformed, 0, 12, false, "Incorrect tag name character at offset 0"}}},
      {"'<' ends bad markup even inside quotes", "<1 \"a<b/>",
       {{TokenMalformed, 0, 5, false, "Incorrect tag name character at offset 0"}, {TokenStartTag, 5, 4, true, "b"}}},
      {"a run of '<'", "<<<<<",
       {{TokenMalformed, 0, 2, false, "Incorrect tag name character at offset 0"},
        {TokenMalformed, 2, 2, false, "Incorrect tag name character at offset 2"},
        {TokenMalformed, 4, 1, false, "tag at offset 4 unterminated"}}},
      {"the byte after '<!' is not looked at", "<!\"x>\"y>",
       {{TokenMalformed, 0, 5, false, "Incorrect ! tag at offset 0"}, {TokenText, 5, 3, false, ""}}},
      {"the byte after '<!-' is not looked at", "<!->x>",
       {{TokenMalformed, 0, 6, false, "Incorrect comment tag at offset 0"}}},
      {"the byte after '<![' is not looked at", "<![>x>", {{TokenMalformed, 0, 6, false, "Incorrect tag at offset 0"}}},
      {"message inside a doctype is lost when it ends", "<!DOCTYPE [<!DOCTYPE x>]>",
       {{TokenDeclaration, 0, 25, false, ""}}},
      {"message inside a doctype names the last nested '>'", "<!DOCTYPE [<!ENTITY x><1<a/>",
       {{TokenMalformed, 0, 24, false, "Incorrect tag name character at offset 21"}, {TokenStartTag, 24, 4, true, "a"}}},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ScanAll(c.text), c.tokens);
  }
}

// An unfinished construct becomes one malformed token that reaches to the end of the text. The
// message names the construct once its opening has been recognised; after "<!" or "<![" alone, and
// inside markup already in error, it says just "tag".
TEST(TextScanner, TextEndingInsideAConstructNamesIt) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"<a", "Element tag at offset 0 unterminated"},
      {"<a x=\"1>", "Element tag at offset 0 unterminated"},
      {"</a", "Element end tag at offset 0 unterminated"},
      {"<![CDATA[x", "CDATA Section at offset 0 unterminated"},
      {"<?pi", "Processing instruction at offset 0 unterminated"},
      {"<!-- x -", "Comment at offset 0 unterminated"},
      {"<!DOCTYPE x", "Doctype at offset 0 unterminated"},
      {"<!DOCTYPE x [<!-- y -->", "Doctype at offset 0 unterminated"},
      {"<!ENTITY x", "Doctype at offset 0 unterminated"},
      {"<", "tag at offset 0 unterminated"},
      {"<!", "tag at offset 0 unterminated"},
      {"<!-", "tag at offset 0 unterminated"},
      {"<![", "tag at offset 0 unterminated"},
      {"<1ab", "tag at offset 0 unterminated"},  // replaces the bad-character message
      {"<1 'x>", "tag at offset 0 unterminated"},  // the '>' in quotes
      {"<!x \">", "tag at offset 0 unterminated"},
      {"<!-x", "tag at offset 0 unterminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Two bytes of text in front move the construct to offset 2, so a message with a fixed offset
    // of 0 would fail. The table is written for offset 0 and adjusted below.
    const std::string text = std::string("xy") + c.text;
    const std::vector<Scanned> tokens = ScanAll(text);
    EXPECT_EQ(tokens.size(), 2u);
    // EXPECT_EQ does not stop the test, so this keeps tokens[1] from being read when it may not
    // exist and lets the other rows still run.
    if (tokens.size() != 2u) continue;
    std::string message = c.message;
    message.replace(message.find("offset 0"), 8, "offset 2");
    // The parentheses around Scanned are needed: the preprocessor would take the commas inside the
    // braces as separators between macro arguments.
    EXPECT_EQ(tokens[1], (Scanned{TokenMalformed, 2, static_cast<int32_t>(text.size()) - 2, false, message}));
  }
}

// In each row nextOffset is wordEnd + 1, also when no word is found. From offset 2 of "ab   " the
// blanks are skipped to the end at 5, so the word is the empty span 5 to 4 and the result is
// false.
TEST(TextScanner, ReadWordStopsAtDelimiters) {
  const struct {
    const char* text;
    int32_t from;
    bool result;
    int32_t wordStart, wordEnd, nextOffset;
  } cases[] = {
      {"Msg Command=\"1\"", 0, true, 0, 2, 3},
      {"Msg Command=\"1\"", 3, true, 4, 10, 11},   // leading blank skipped
      {"Msg Command=\"1\"", 11, true, 11, 11, 12}, // '=' alone is a word
      {"a/b", 0, true, 0, 0, 1},
      {"\xE8\x9E>", 0, true, 0, 1, 2},
      {"ab   ", 2, false, 5, 4, 5},  // only white space left
      {"", 0, false, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " from " + std::to_string(c.from));
    TextCursor cursor;
    cursor.text = c.text;
    cursor.nextOffset = c.from;
    EXPECT_EQ(ReadWord(cursor), c.result);
    EXPECT_EQ(cursor.wordStart, c.wordStart);
    EXPECT_EQ(cursor.wordEnd, c.wordEnd);
    EXPECT_EQ(cursor.nextOffset, c.nextOffset);
  }
}

// The span comes with a length, while the name ends at its null or at a delimiter such as '/',
// blank, '=' or '['. Both must end together: "Msg" matches "Msg/Data" but not "Msgs", and an empty
// name matches only an empty span. The last row is a cp1250 letter in upper and lower case, which
// must stay different.
TEST(TextScanner, NameMatchesWholeNamesCaseSensitively) {
  const struct {
    const char* span;
    const char* name;
    bool matches;
  } cases[] = {
      {"Msg", "Msg", true},      {"Msg", "Msg/Data", true}, {"Msg", "Msg Command", true},
      {"Msg", "Msg=1", true},    {"Msg", "Msg[1]", true},   {"Msg", "Msgs", false},
      {"Msg", "msg", false},     {"Ms", "Msg", false},      {"Msg", "Ms", false},
      {"Msg", "", false},        {"", "", true},            {"\xC8" "a", "\xC8" "a", true},
      {"\xC8" "a", "\xE8" "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.span) + " / " + c.name);
    EXPECT_EQ(NameMatches(c.span, static_cast<int32_t>(std::string(c.span).size()), c.name), c.matches);
  }
}

// The offset is both input and result. It stops on the first byte that is not white space, or on
// the terminating null, where the return value is false.
TEST(TextScanner, SkipWhitespaceReportsTheEnd) {
  int32_t offset = 0;
  EXPECT_TRUE(SkipWhitespace(" \t\r\nx", offset));
  EXPECT_EQ(offset, 4);
  offset = 1;
  EXPECT_FALSE(SkipWhitespace("x  ", offset));
  EXPECT_EQ(offset, 3);
}

}  // namespace
}  // namespace kelvaro
