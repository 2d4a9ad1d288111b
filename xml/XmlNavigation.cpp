// Walking the element tree and reading attributes.  Names and values are
// read from the document text at each call; a message holds a handful of
// elements, so no index is built.

#include "xml/XmlDocument.h"

#include <cstring>

#include "xml/ByteClasses.h"

namespace kelvaro {

int32_t XmlDocument::FindSibling(int32_t level, int32_t after, const char* name) const {
  int32_t candidate = after != 0 ? store_[after].next : store_[level].firstChild;
  if (name == nullptr || *name == '\0') return candidate;
  const auto* text = reinterpret_cast<const unsigned char*>(text_.c_str());
  const auto nameFirst = static_cast<unsigned char>(name[0]);
  while (candidate != 0) {
    const ElementRecord& element = store_[candidate];
    const int32_t p = element.start + 1;  // the name follows the '<'
    const unsigned char first = text[p];
    if (first == nameFirst && !bytes::kWordStop[first]) {
      // The element's name is compared with name while its end is sought.
      int32_t q = p + 1;
      while (!bytes::kWordStop[text[q]] && text[q] == static_cast<unsigned char>(name[q - p])) ++q;
      if (bytes::kWordStop[text[q]]) {
        if (bytes::EndsAskedName(static_cast<unsigned char>(name[q - p]))) return candidate;
      }
    } else if (first == 0 || bytes::IsWhitespace(first) || first == nameFirst) {
      // Not a name byte where the name belongs: read as a word would be.
      TextCursor cursor;
      cursor.text = text_.c_str();
      cursor.nextOffset = p;
      ReadWord(cursor);
      if (NameMatches(cursor.text + cursor.wordStart, cursor.wordEnd - cursor.wordStart + 1, name)) return candidate;
    }
    // Any other first byte differs from name's: no match.
    candidate = element.next;
  }
  return 0;
}

bool XmlDocument::FindElement(const char* name) {
  const int32_t found = FindSibling(parentPos_, currentPos_, name);
  if (found == 0) return false;
  SetPosition(store_[found].parent, found, 0);
  return true;
}

bool XmlDocument::FindChildElement(const char* name) {
  if (currentPos_ == 0) FindElement(nullptr);
  const int32_t found = FindSibling(currentPos_, childPos_, name);
  if (found == 0) return false;
  const int32_t parent = store_[found].parent;
  SetPosition(store_[parent].parent, parent, found);
  return true;
}

bool XmlDocument::EnterElement() {
  if (currentPos_ == 0) return false;
  SetPosition(currentPos_, childPos_, 0);
  return true;
}

bool XmlDocument::LeaveElement() {
  if (parentPos_ == 0) return false;
  SetPosition(store_[parentPos_].parent, parentPos_, currentPos_);
  return true;
}

// The start tag is read token by token: a token is a quoted string (the
// bytes between the quotes; an unclosed one runs to the end of the tag),
// or an unquoted run up to white space or '>' -- and, outside a value, also
// '=', '/' and '?' -- where such a stop byte standing first is a token of
// its own.  The first token is the element's name; a token after '=' is a
// value; a name followed by anything but '=' had no value; '>', '/' or '?'
// where a name belongs ends the attributes.
//
// The read ends where the start tag ends, as if the text ended there.  A
// quote that does not close inside its tag would otherwise run on to the
// next quote anywhere in the text: every read of every element would scan
// the rest of the message, and an element would answer with a value taken
// from the elements after it.
namespace {

// The end of the tag: bytes from end on are never read.  Unquoted runs need
// no bound of their own, since every table stops at the '>' that ends a
// start tag (or at the NUL); only a quoted run and a read at end itself do.
struct TagBytes {
  const unsigned char* text;
  int32_t end;

  unsigned char At(int32_t p) const { return p < end ? text[p] : 0; }
  int32_t SkipWhitespace(int32_t p) const { return p < end ? bytes::SkipRun(text, p, bytes::kNotWhitespace) : end; }
  // The closing quote at or after p, or end when the tag holds none.
  int32_t FindQuote(int32_t p, unsigned char quote) const {
    if (p >= end) return end;
    const void* found = std::memchr(text + p, quote, static_cast<size_t>(end - p));
    return found != nullptr ? static_cast<int32_t>(static_cast<const unsigned char*>(found) - text) : end;
  }
  // Behind a closing quote at close, or end when there was none.
  int32_t Behind(int32_t close) const { return close < end ? close + 1 : end; }
};

// FindAttribute's work, inlined into ReadAttribute so that its cursor stays
// in registers there.
[[gnu::always_inline]] inline bool FindAttributeInTag(TextCursor& cursor, const char* name, int32_t end) {
  if (name == nullptr) return false;
  const TagBytes tag{reinterpret_cast<const unsigned char*>(cursor.text), end};
  const unsigned char* const text = tag.text;
  const auto nameFirst = static_cast<unsigned char>(name[0]);
  int32_t p = cursor.nextOffset;

  // The element's own name: the first unquoted token, quoted ones before it
  // passed over.
  for (;;) {
    p = tag.SkipWhitespace(p);
    const unsigned char first = tag.At(p);
    if (first == 0) {
      cursor.nextOffset = p;
      return false;
    }
    if (first == '"' || first == '\'') {
      p = tag.Behind(tag.FindQuote(p + 1, first));
      continue;
    }
    const int32_t q = bytes::SkipRun(text, p, bytes::kAttributeNameStop);
    p = q == p ? q + 1 : q;  // '=', '>', '/' or '?' standing alone
    break;
  }

  bool found = false;
  int32_t foundStart = 0, foundEnd = -1;
  for (;;) {
    const int32_t saved = p;
    p = tag.SkipWhitespace(p);
    const unsigned char first = tag.At(p);
    if (!found && !bytes::kAttributeNameStop[first] && first != '"' && first != '\'') {
      // An attribute name, the usual token here.  It is compared with name
      // while its end is sought, so a match costs no second pass; most
      // names differ in their first byte and are then only skipped.
      const int32_t spanStart = p;
      int32_t q = p;
      if (first == nameFirst) {
        const unsigned char* t = text + p + 1;
        const auto* n = reinterpret_cast<const unsigned char*>(name) + 1;
        while (!bytes::kAttributeNameStop[*t] && *t == *n) ++t, ++n;
        q = static_cast<int32_t>(t - text);
        if (bytes::kAttributeNameStop[*t]) {
          found = bytes::EndsAskedName(*n);
        }
      }
      if (!found) {
        q = bytes::SkipRun(text, q, bytes::kAttributeNameStop);
      } else {
        foundStart = spanStart;
        foundEnd = q - 1;
      }
      p = q;
      // 'name="value"', the usual shape, taken in one step: the same tokens
      // the loop would read next, without going round for each.
      if (text[p] == '=') {
        const unsigned char quote = tag.At(p + 1);
        if (quote == '"' || quote == '\'') {
          const int32_t close = tag.FindQuote(p + 2, quote);
          if (found) {
            cursor.nextOffset = tag.Behind(close);
            cursor.wordStart = p + 2;
            cursor.wordEnd = close - 1;
            return true;
          }
          p = tag.Behind(close);
        }
      }
      continue;
    }
    if (first == 0) break;
    if (first == '=') {
      // '= value': the token after it, whatever it is, is a value.
      p = tag.SkipWhitespace(p + 1);
      const unsigned char open = tag.At(p);
      if (open == 0) break;
      int32_t spanStart, spanEnd;
      if (open == '"' || open == '\'') {
        const int32_t close = tag.FindQuote(p + 1, open);
        spanStart = p + 1;
        spanEnd = close - 1;
        p = tag.Behind(close);
      } else {
        int32_t q = bytes::SkipRun(text, p, bytes::kValueStop);
        if (q == p) ++q;  // '>' standing alone
        spanStart = p;
        spanEnd = q - 1;
        p = q;
      }
      if (found) {
        cursor.nextOffset = p;
        cursor.wordStart = spanStart;
        cursor.wordEnd = spanEnd;
        return true;
      }
      continue;
    }
    if (first == '"' || first == '\'') {
      // A quoted token where a name belongs: passed over, and it ends a
      // name found before it, which so had no value.
      p = tag.Behind(tag.FindQuote(p + 1, first));
      if (found) break;
      continue;
    }
    // '>', '/' or '?': the attributes are over.  Another name after the one
    // found: that one had no value.
    if (first == '>' || first == '/' || first == '?') {
      p = saved;
    } else {
      p = bytes::SkipRun(text, p, bytes::kAttributeNameStop);
    }
    break;
  }

  // Written without '=', an attribute's value is its own name.
  cursor.nextOffset = p;
  if (!found) return false;
  cursor.wordStart = foundStart;
  cursor.wordEnd = foundEnd;
  return true;
}

}  // namespace

bool FindAttribute(TextCursor& cursor, const char* name, int32_t end) {
  return FindAttributeInTag(cursor, name, end);
}

bool FindAttribute(TextCursor& cursor, const char* name) {
  const auto nul = static_cast<int32_t>(std::strlen(cursor.text + cursor.nextOffset)) + cursor.nextOffset;
  return FindAttributeInTag(cursor, name, nul);
}

int32_t XmlDocument::StartTagEnd(const ElementRecord& record) const {
  if (StartTagLength(record) < StartTagLengthMask) return record.start + static_cast<int32_t>(StartTagLength(record));
  // A start tag too long for its field: the scanner finds its end again,
  // which costs what the read of it costs anyway.
  TextCursor cursor;
  cursor.text = text_.c_str();
  cursor.nextOffset = record.start;
  XmlToken token;
  NextToken(cursor, token);
  return cursor.nextOffset;
}

std::string XmlDocument::ReadAttribute(const char* name) const {
  if (currentPos_ == 0 || name == nullptr) return std::string();
  const char* const text = text_.c_str();
  const char* value;
  int32_t length;
  const AttributeSpans::Range range = attributes_.RangeOf(currentPos_);
  if (range.regular()) {
    // A plain tag: its attributes' names were noted at load, and are
    // compared as NameMatches would compare them.
    const uint32_t end = range.first() + range.count();
    uint32_t i = range.first();
    for (; i < end; ++i) {
      const AttributeSpan& span = attributes_[i];
      if (text[span.nameStart] == name[0] && NameMatches(text + span.nameStart, span.nameLength, name)) break;
    }
    if (i == end) return std::string();
    const AttributeSpan& span = attributes_[i];
    value = text + span.nameStart + span.nameLength + 2;
    length = span.valueLength;
  } else {
    const ElementRecord& element = store_[currentPos_];
    TextCursor cursor;
    cursor.text = text;
    cursor.nextOffset = element.start + 1;
    if (!FindAttributeInTag(cursor, name, StartTagEnd(element))) return std::string();
    value = text + cursor.wordStart;
    length = cursor.wordEnd - cursor.wordStart + 1;
  }
  // Most values hold no reference; they are copied as they stand.
  if (length > 0 && std::memchr(value, '&', static_cast<size_t>(length)) != nullptr) {
    return UnescapeText(value, length);
  }
  return std::string(value, static_cast<size_t>(length));
}

}  // namespace kelvaro
