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
// bytes between the quotes; an unclosed one runs to the end of the text),
// or an unquoted run up to white space or '>' -- and, outside a value, also
// '=', '/' and '?' -- where such a stop byte standing first is a token of
// its own.  The first token is the element's name; a token after '=' is a
// value; a name followed by anything but '=' had no value; '>', '/' or '?'
// where a name belongs ends the attributes.
namespace {

// FindAttribute's work, inlined into ReadAttribute so that its cursor stays
// in registers there.
[[gnu::always_inline]] inline bool FindAttributeInTag(TextCursor& cursor, const char* name) {
  if (name == nullptr) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(cursor.text);
  const auto nameFirst = static_cast<unsigned char>(name[0]);
  int32_t p = cursor.nextOffset;

  // The element's own name: the first unquoted token, quoted ones before it
  // passed over.
  for (;;) {
    p = bytes::SkipRun(text, p, bytes::kNotWhitespace);
    const unsigned char first = text[p];
    if (first == 0) {
      cursor.nextOffset = p;
      return false;
    }
    if (first == '"' || first == '\'') {
      const int32_t close = bytes::SkipToQuote(text, p + 1, first);
      p = text[close] != 0 ? close + 1 : close;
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
    p = bytes::SkipRun(text, p, bytes::kNotWhitespace);
    const unsigned char first = text[p];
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
        const unsigned char quote = text[p + 1];
        if (quote == '"' || quote == '\'') {
          const int32_t close = bytes::SkipToQuote(text, p + 2, quote);
          if (found) {
            cursor.nextOffset = text[close] != 0 ? close + 1 : close;
            cursor.wordStart = p + 2;
            cursor.wordEnd = close - 1;
            return true;
          }
          p = text[close] != 0 ? close + 1 : close;
        }
      }
      continue;
    }
    if (first == 0) break;
    if (first == '=') {
      // '= value': the token after it, whatever it is, is a value.
      p = bytes::SkipRun(text, p + 1, bytes::kNotWhitespace);
      const unsigned char open = text[p];
      if (open == 0) break;
      int32_t spanStart, spanEnd;
      if (open == '"' || open == '\'') {
        const int32_t close = bytes::SkipToQuote(text, p + 1, open);
        spanStart = p + 1;
        spanEnd = close - 1;
        p = text[close] != 0 ? close + 1 : close;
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
      const int32_t close = bytes::SkipToQuote(text, p + 1, first);
      p = text[close] != 0 ? close + 1 : close;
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

bool FindAttribute(TextCursor& cursor, const char* name) { return FindAttributeInTag(cursor, name); }

std::string XmlDocument::ReadAttribute(const char* name) const {
  if (currentPos_ == 0 || name == nullptr) return std::string();
  TextCursor cursor;
  cursor.text = text_.c_str();
  cursor.nextOffset = store_[currentPos_].start + 1;
  if (!FindAttributeInTag(cursor, name)) return std::string();
  const char* value = cursor.text + cursor.wordStart;
  const int32_t length = cursor.wordEnd - cursor.wordStart + 1;
  // Most values hold no reference; they are copied as they stand.
  if (length > 0 && std::memchr(value, '&', static_cast<size_t>(length)) != nullptr) {
    return UnescapeText(value, length);
  }
  return std::string(value, static_cast<size_t>(length));
}

}  // namespace kelvaro
