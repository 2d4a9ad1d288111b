// Walking the element tree and reading attributes.  Names and values are
// read from the document text at each call; a message holds a handful of
// elements, so no index is built.

#include "xml/XmlDocument.h"

namespace kelvaro {
namespace {

constexpr bool IsWhitespace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where an unquoted token of a start tag stops.  A value runs to white
// space or '>' (so "Value=1/>" gives "1/"); a name also stops at '=', '/'
// and '?'.
bool StopsValue(unsigned char c) { return c == 0 || IsWhitespace(c) || c == '>'; }
bool StopsName(unsigned char c) { return StopsValue(c) || c == '=' || c == '/' || c == '?'; }

}  // namespace

int32_t XmlDocument::FindSibling(int32_t level, int32_t after, const char* name) const {
  int32_t candidate = after != 0 ? store_[after].next : store_[level].firstChild;
  if (name == nullptr || *name == '\0') return candidate;
  TextCursor cursor;
  cursor.text = text_.c_str();
  while (candidate != 0) {
    const ElementRecord& element = store_[candidate];
    cursor.nextOffset = element.start + 1;  // the name follows the '<'
    ReadWord(cursor);
    if (NameMatches(cursor.text + cursor.wordStart, cursor.wordEnd - cursor.wordStart + 1, name)) return candidate;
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

std::string XmlDocument::ReadAttribute(const char* name) const {
  if (currentPos_ == 0 || name == nullptr) return std::string();
  TextCursor cursor;
  cursor.text = text_.c_str();
  cursor.nextOffset = store_[currentPos_].start + 1;
  if (!FindAttribute(cursor, name)) return std::string();
  return UnescapeText(cursor.text + cursor.wordStart, cursor.wordEnd - cursor.wordStart + 1);
}

bool FindAttribute(TextCursor& cursor, const char* name) {
  if (name == nullptr) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(cursor.text);
  bool valueMode = false;       // the token after '=' is a value
  bool passedOwnName = false;   // the element's name has been read
  bool found = false;
  int32_t foundStart = 0, foundEnd = -1;

  for (;;) {
    const int32_t saved = cursor.nextOffset;
    int32_t p = saved;
    if (!SkipWhitespace(cursor.text, p)) {
      cursor.nextOffset = p;
      break;
    }
    const unsigned char first = text[p];
    const bool quoted = first == '"' || first == '\'';
    int32_t spanStart, spanEnd;
    if (quoted) {
      // "..." or '...': up to the same quote; an unclosed one runs to the end.
      int32_t q = p + 1;
      while (text[q] != 0 && text[q] != first) ++q;
      spanStart = p + 1;
      spanEnd = q - 1;
      cursor.nextOffset = text[q] != 0 ? q + 1 : q;
    } else {
      int32_t q = p;
      if (valueMode) {
        while (!StopsValue(text[q])) ++q;
      } else {
        while (!StopsName(text[q])) ++q;
      }
      if (q == p) ++q;  // '=', '>', '/' or '?' standing alone
      spanStart = p;
      spanEnd = q - 1;
      cursor.nextOffset = q;
    }

    if (valueMode) {
      if (found) {
        cursor.wordStart = spanStart;
        cursor.wordEnd = spanEnd;
        return true;
      }
      valueMode = false;
    } else if (quoted) {
      // A quoted token where a name belongs: the attribute found before it
      // had no value.
      if (found) break;
    } else if (!passedOwnName) {
      passedOwnName = true;
    } else if (first == '=') {
      valueMode = true;
    } else if (first == '>' || first == '/' || first == '?') {
      cursor.nextOffset = saved;  // the attributes are over
      break;
    } else if (found) {
      break;  // another name: the one found had no value
    } else if (NameMatches(cursor.text + spanStart, spanEnd - spanStart + 1, name)) {
      found = true;
      foundStart = spanStart;
      foundEnd = spanEnd;
    }
  }

  // Written without '=', an attribute's value is its own name.
  if (!found) return false;
  cursor.wordStart = foundStart;
  cursor.wordEnd = foundEnd;
  return true;
}

}  // namespace kelvaro
