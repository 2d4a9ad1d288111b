// Walking the element tree and reading attributes.  Names and values are
// read from the document text at each call; a message holds a handful of
// elements, so no index is built.

#include "xml/XmlDocument.h"

#include "xml/ByteClasses.h"

namespace kelvaro {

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
  const char* value = cursor.text + cursor.wordStart;
  const int32_t length = cursor.wordEnd - cursor.wordStart + 1;
  // Most values hold no reference; they are copied as they stand.
  for (int32_t i = 0; i < length; ++i) {
    if (value[i] == '&') return UnescapeText(value, length);
  }
  return std::string(value, static_cast<size_t>(length));
}

// The start tag is read token by token: a token is a quoted string (the
// bytes between the quotes; an unclosed one runs to the end of the text),
// or an unquoted run up to white space or '>' -- and, outside a value, also
// '=', '/' and '?' -- where such a stop byte standing first is a token of
// its own.  The first token is the element's name; a token after '=' is a
// value; a name followed by anything but '=' had no value; '>', '/' or '?'
// where a name belongs ends the attributes.
bool FindAttribute(TextCursor& cursor, const char* name) {
  if (name == nullptr) return false;
  const auto* text = reinterpret_cast<const unsigned char*>(cursor.text);
  // NameMatches, but most tokens are told apart by their first byte.
  auto matches = [&](int32_t start, int32_t length) {
    return cursor.text[start] == name[0] && NameMatches(cursor.text + start, length, name);
  };

  // Reads the quoted or unquoted token at p (no white space there); its
  // span goes to spanStart/spanEnd and p moves behind it.
  int32_t spanStart = 0, spanEnd = -1;
  auto readToken = [&](int32_t& p, const bytes::Table& stop) {
    const unsigned char first = text[p];
    if (first == '"' || first == '\'') {
      const int32_t q = bytes::SkipToQuote(text, p + 1, first);
      spanStart = p + 1;
      spanEnd = q - 1;
      p = text[q] != 0 ? q + 1 : q;
      return true;  // quoted
    }
    int32_t q = bytes::SkipRun(text, p, stop);
    if (q == p) ++q;  // '=', '>', '/' or '?' standing alone
    spanStart = p;
    spanEnd = q - 1;
    p = q;
    return false;
  };

  int32_t p = cursor.nextOffset;
  bool passedOwnName = false;
  bool found = false;
  int32_t foundStart = 0, foundEnd = -1;
  for (;;) {
    const int32_t saved = p;
    if (!SkipWhitespace(cursor.text, p)) break;
    const unsigned char first = text[p];
    if (first == '=' && passedOwnName) {
      // '= value': the token after it, whatever it is, is a value.
      ++p;
      if (!SkipWhitespace(cursor.text, p)) break;
      readToken(p, bytes::kValueStop);
      if (found) {
        cursor.nextOffset = p;
        cursor.wordStart = spanStart;
        cursor.wordEnd = spanEnd;
        return true;
      }
      continue;
    }
    const bool quoted = readToken(p, bytes::kAttributeNameStop);
    if (quoted) {
      if (found) break;  // a quoted token where a name belongs: no value
    } else if (!passedOwnName) {
      passedOwnName = true;
    } else if (first == '>' || first == '/' || first == '?') {
      p = saved;  // the attributes are over
      break;
    } else if (found) {
      break;  // another name: the one found had no value
    } else {
      found = matches(spanStart, spanEnd - spanStart + 1);
      if (found) {
        foundStart = spanStart;
        foundEnd = spanEnd;
      }
      // 'name="value"', the usual shape, taken in one step: the same
      // tokens the loop would read next, without going round for each.
      const unsigned char quote = text[p + (text[p] == '=' ? 1 : 0)];
      if (text[p] == '=' && (quote == '"' || quote == '\'')) {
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
  }

  // Written without '=', an attribute's value is its own name.
  cursor.nextOffset = p;
  if (!found) return false;
  cursor.wordStart = foundStart;
  cursor.wordEnd = foundEnd;
  return true;
}

}  // namespace kelvaro
