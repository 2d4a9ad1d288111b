// A verbatim copy of the reader's tree builder and attribute read as they
// were before they were bounded; see LegacyReader.h.

#include "legacy/LegacyReader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/Format.h"
#include "xml/ByteClasses.h"

namespace kelvaro::legacy {
namespace {

// The start tags of the elements open during one BuildTree, innermost
// last, each with the index of its record; entry n receives the next token.
// The first six entries live inside the object, so a message of ordinary
// depth is parsed without a heap allocation for its stack.
class TokenStack {
 public:
  XmlToken& token(int32_t i) { return tokens_[i]; }
  int32_t& element(int32_t i) { return elements_[i]; }

  // Called after a push made n open entries: when that fills the stack it
  // is reallocated to 2 * capacity + 6 entries.
  void GrowIfFull(int32_t n) {
    if (n < capacity_) return;
    const int32_t grown = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{capacity_} + 6, INT32_MAX));
    auto tokens = std::make_unique<XmlToken[]>(static_cast<size_t>(grown));
    auto elements = std::make_unique<int32_t[]>(static_cast<size_t>(grown));
    std::move(tokens_, tokens_ + capacity_, tokens.get());
    std::copy(elements_, elements_ + capacity_, elements.get());
    heapTokens_ = std::move(tokens);
    heapElements_ = std::move(elements);
    tokens_ = heapTokens_.get();
    elements_ = heapElements_.get();
    capacity_ = grown;
  }

 private:
  static constexpr int32_t kInitialCapacity = 6;
  XmlToken inlineTokens_[kInitialCapacity];
  int32_t inlineElements_[kInitialCapacity] = {};
  std::unique_ptr<XmlToken[]> heapTokens_;
  std::unique_ptr<int32_t[]> heapElements_;
  XmlToken* tokens_ = inlineTokens_;
  int32_t* elements_ = inlineElements_;
  int32_t capacity_ = kInitialCapacity;
};

// Depth lives in 16 bits; a deeper element keeps the largest depth there
// is rather than spilling into the flags above.
uint32_t ClampDepth(int64_t depth) { return static_cast<uint32_t>(std::min<int64_t>(depth, DepthMask)); }

}  // namespace

void Document::GrowStore(int32_t wanted) {
  if (wanted == 0) {
    // Half as many again as are in use; at least one more, so a full store
    // always gains room.
    const int64_t grown = std::max<int64_t>(int64_t{usedCount_} + usedCount_ / 2, int64_t{usedCount_} + 1);
    wanted = static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX));
  }
  store_.Grow(wanted);
}

bool Document::LoadText(const char* text) {
  const size_t fullLength = text != nullptr ? std::strlen(text) : 0;
  const int32_t length = static_cast<int32_t>(std::min<size_t>(fullLength, INT32_MAX - 1));
  text_.assign(text != nullptr ? text : "", static_cast<size_t>(length));
  errorText_.clear();
  usedCount_ = 1;
  GrowStore(length / 64 + 8);
  store_[0] = ElementRecord{};

  if (length == 0) {
    errorText_ = "Empty document";
  } else {
    TextCursor cursor;
    cursor.text = text_.c_str();
    const int32_t first = BuildTree(0, cursor);
    store_[0].length = length;
    // Judged on the finished tree: these replace whatever BuildTree noted.
    if (first == 0) {
      errorText_ = "No root element";
    } else {
      store_[0].firstChild = first;
      if (store_[first].next != 0) errorText_ = "Root element has sibling";
    }
  }
  return IsWellFormed();
}

bool Document::IsWellFormed() const {
  if (store_.capacity() == 0) return false;
  const ElementRecord& document = store_[0];
  return (document.flags & DocumentErrorFlag) == 0 && document.firstChild != 0 &&
         store_[document.firstChild].next == 0;
}

int32_t Document::BuildTree(int32_t base, TextCursor& cursor) {
  TokenStack stack;
  const char* const text = cursor.text;
  const uint32_t baseDepth = Depth(store_[base]);
  int32_t cur = base;  // the element that receives new children
  int32_t n = 0;       // open elements
  int32_t first = 0;
  cursor.nextOffset = 0;
  errorText_.clear();

  // Notes an error met while cur is the innermost open element.
  auto markError = [&](int32_t innermost) {
    store_[base].flags |= DocumentErrorFlag;
    store_[innermost].flags |= ErrorInsideFlag;
  };

  // Closes the open elements of levels keep + 1 .. n as not ended and makes
  // their children their following siblings.  Closed one at a time from the
  // innermost outward, every child of every one of them would end up, in
  // document order, under the parent of the outermost; that result is built
  // here directly, outermost first, so each child is relinked once and a
  // deep run of unclosed tags costs linear time, not quadratic.
  auto closeNotEnded = [&](int32_t keep, std::string message) {
    store_[base].flags |= DocumentErrorFlag;
    const int32_t outermost = stack.element(keep);
    const int32_t newParent = store_[outermost].parent;
    bool errorInside = false;
    for (int32_t level = n; level > keep; --level) {
      ElementRecord& u = store_[stack.element(level - 1)];
      const int32_t startTag = stack.token(level - 1).length;
      u.flags |= NotEndedFlag;
      u.length = startTag;
      u.tagLengths = PackTagLengths(startTag, 0);
      // An error inside an unclosed element belongs to what encloses it.
      if ((u.flags & ErrorInsideFlag) != 0) {
        u.flags &= ~ErrorInsideFlag;
        errorInside = true;
      }
    }
    if (errorInside) store_[newParent].flags |= ErrorInsideFlag;

    // Each open element is the last child of the one enclosing it, so the
    // chain under newParent always ends with the element relinked next.
    int32_t tail = outermost;
    for (int32_t level = keep + 1; level <= n; ++level) {
      const int32_t u = stack.element(level - 1);
      ElementRecord& closed = store_[u];
      if (closed.firstChild == 0) continue;
      int32_t child = closed.firstChild;
      closed.next = child;
      store_[child].prev = u;
      for (; child != 0; child = store_[child].next) {
        store_[child].parent = newParent;
        tail = child;
      }
      closed.firstChild = 0;
    }
    store_[store_[newParent].firstChild].prev = tail;  // the last-child link

    if (errorText_.empty()) errorText_ = std::move(message);
    cur = newParent;
    n = keep;
  };

  for (;;) {
    XmlToken& token = stack.token(n);
    switch (NextToken(cursor, token)) {
      case TokenStartTag: {
        if (usedCount_ == store_.capacity()) GrowStore(0);
        const int32_t e = usedCount_++;
        if (first == 0) first = e;
        ElementRecord& element = store_[e];
        ElementRecord& parent = store_[cur];
        element.parent = cur;
        element.next = 0;
        element.firstChild = 0;
        if (parent.firstChild != 0) {
          // Appended behind the last child, which the first child names.
          ElementRecord& firstSibling = store_[parent.firstChild];
          const int32_t last = firstSibling.prev;
          store_[last].next = e;
          element.prev = last;
          firstSibling.prev = e;
          element.flags = 0;
        } else {
          parent.firstChild = e;
          element.prev = e;
          element.flags = FirstChildFlag;
        }
        element.flags |= ClampDepth(int64_t{n} + baseDepth);
        element.start = token.start;
        element.tagLengths = PackTagLengths(token.length, 0);
        if ((token.flags & EmptyElementTag) != 0) {
          element.length = token.length;  // complete; the stack entry is reused
        } else {
          stack.element(n) = e;
          ++n;
          stack.GrowIfFull(n);
          cur = e;
        }
        break;
      }

      case TokenEndTag: {
        const char* name = text + cursor.wordStart;
        const int32_t nameLength = cursor.wordEnd - cursor.wordStart + 1;
        int32_t k = n;  // the innermost open element of that name
        while (k > 0 && !NameMatches(name, nameLength, stack.token(k - 1).text.c_str())) --k;
        if (k == 0) {
          markError(cur);
          if (errorText_.empty()) {
            errorText_ = platform::Format("No start tag for end tag '%.*s' at offset %d", static_cast<int>(nameLength),
                                          name, static_cast<int>(token.start));
          }
          break;
        }
        const int32_t matched = stack.element(k - 1);
        {
          ElementRecord& m = store_[matched];
          m.length = token.start + token.length - m.start;
          m.tagLengths = PackTagLengths(stack.token(k - 1).length, token.length);
        }
        if (k < n) {
          std::string message;
          if (errorText_.empty()) {
            const XmlToken& innermost = stack.token(n - 1);
            message = platform::Format("End tag '%.*s' at offset %d does not match start tag '%s' at offset %d",
                                       static_cast<int>(nameLength), name, static_cast<int>(token.start),
                                       innermost.text.c_str(), static_cast<int>(innermost.start));
          }
          closeNotEnded(k, std::move(message));
        }
        cur = store_[matched].parent;
        n = k - 1;
        break;
      }

      case TokenMalformed:
        markError(cur);
        if (errorText_.empty()) errorText_ = token.text;
        break;

      case TokenEndOfText:
        if (n > 0) {
          std::string message;
          if (errorText_.empty()) {
            const XmlToken& innermost = stack.token(n - 1);
            message = platform::Format("Element '%s' at offset %d not ended", innermost.text.c_str(),
                                       static_cast<int>(innermost.start));
          }
          closeNotEnded(0, std::move(message));
        }
        return first;

      default:  // text, white space, CDATA, PI, comment, declaration
        break;
    }
  }
}


namespace {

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

}  // namespace kelvaro::legacy
