// Loading a text: the one pass of the scanner that builds the element tree.

#include "xml/XmlDocument.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/Format.h"
#include "xml/ByteClasses.h"
#include "xml/OpenElementIndex.h"

namespace kelvaro {
namespace {

// An element open during one BuildTree: its record, and what the end-tag
// search and the messages need of its start tag, whose name is read in
// place in the text.
struct OpenElement {
  int32_t element;     // its record
  int32_t start;       // offset of its '<'
  int32_t tagLength;   // bytes in its start tag
  int32_t nameLength;  // its name: that many bytes from start + 1 on
};

// The elements open during one BuildTree, innermost last.  The first six
// entries live inside the object, so a message of ordinary depth is parsed
// without a heap allocation for its stack.
class OpenStack {
 public:
  OpenElement& operator[](int32_t i) { return entries_[i]; }

  // Called after a push made n open entries: when that fills the stack it
  // is reallocated to 2 * capacity + 6 entries.
  void GrowIfFull(int32_t n) {
    if (n < capacity_) return;
    const int32_t grown = static_cast<int32_t>(std::min<int64_t>(2 * int64_t{capacity_} + 6, INT32_MAX));
    auto entries = std::make_unique_for_overwrite<OpenElement[]>(static_cast<size_t>(grown));
    std::copy(entries_, entries_ + capacity_, entries.get());
    heapEntries_ = std::move(entries);
    entries_ = heapEntries_.get();
    capacity_ = grown;
  }

 private:
  static constexpr int32_t kInitialCapacity = 6;
  OpenElement inlineEntries_[kInitialCapacity];
  std::unique_ptr<OpenElement[]> heapEntries_;
  OpenElement* entries_ = inlineEntries_;
  int32_t capacity_ = kInitialCapacity;
};

// Where character data or white space ends.
constexpr bytes::Table kMarkupStart = bytes::MakeTable([](unsigned c) { return c == 0 || c == '<'; });

// Levels an end tag's search walks before it turns to the index.
constexpr int32_t kWalkedLevels = 8;

// Depth lives in 16 bits; a deeper element keeps the largest depth there
// is rather than spilling into the flags above.
uint32_t ClampDepth(int64_t depth) { return static_cast<uint32_t>(std::min<int64_t>(depth, DepthMask)); }

}  // namespace

XmlDocument::XmlDocument() { LoadText(nullptr); }

void XmlDocument::GrowStore(int32_t wanted) {
  if (wanted == 0) {
    // Half as many again as are in use; at least one more, so a full store
    // always gains room.
    const int64_t grown = std::max<int64_t>(int64_t{usedCount_} + usedCount_ / 2, int64_t{usedCount_} + 1);
    wanted = static_cast<int32_t>(std::min<int64_t>(grown, INT32_MAX));
  }
  store_.Grow(wanted);
}

bool XmlDocument::LoadText(const char* text) {
  const size_t fullLength = text != nullptr ? std::strlen(text) : 0;
  const int32_t length = static_cast<int32_t>(std::min<size_t>(fullLength, MaxTextLength));
  text_.Assign(text != nullptr ? text : "", static_cast<size_t>(length));
  errorText_.clear();
  SetPosition(0, 0, 0);
  usedCount_ = 1;
  GrowStore(length / 64 + 8);
  store_[0] = ElementRecord{};
  attributes_.Clear();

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
  SetPosition(0, 0, 0);
  return IsWellFormed();
}

bool XmlDocument::IsWellFormed() const {
  if (store_.capacity() == 0) return false;
  const ElementRecord& document = store_[0];
  return (document.flags & DocumentErrorFlag) == 0 && document.firstChild != 0 &&
         store_[document.firstChild].next == 0;
}

int32_t XmlDocument::BuildTree(int32_t base, TextCursor& cursor) {
  OpenStack stack;
  XmlToken token;
  const char* const text = cursor.text;
  const uint32_t baseDepth = Depth(store_[base]);
  int32_t cur = base;  // the element that receives new children
  int32_t n = 0;       // open elements
  int32_t first = 0;
  cursor.nextOffset = 0;
  errorText_.clear();

  // The level (1 = outermost) of the innermost open element that an end
  // tag of this name closes, 0 if none.  In a message the match is one of
  // the innermost few levels, and so is looked for there first; a search
  // that has to go deeper switches the index on for the rest of the parse,
  // so that stray end tags below a deep stack cost no walk of it.
  OpenElementIndex index;
  auto nameOf = [&](int32_t level) { return text + stack[level - 1].start + 1; };
  auto MatchingLevel = [&](const char* name, int32_t nameLength) -> int32_t {
    auto closes = [&](int32_t level) {
      return EndTagCloses(name, nameLength, nameOf(level), stack[level - 1].nameLength);
    };
    if (index.active()) return index.Innermost(name, nameLength, closes);
    const int32_t floor = n > kWalkedLevels ? n - kWalkedLevels : 0;
    int32_t k = n;
    while (k > floor && !closes(k)) --k;
    if (k > floor || floor == 0) return k;
    index.Activate(n);
    for (int32_t level = 1; level <= n; ++level) index.Push(nameOf(level), stack[level - 1].nameLength);
    return index.Innermost(name, nameLength, closes);
  };

  // Notes an error met while cur is the innermost open element.  A run of
  // bad markup meets one error after another inside the same element; the
  // flags are set for the first of them (an element keeps its flag while it
  // is open, and the document its flag for good).
  int32_t lastMarked = -1;  // the element last flagged, -1 = none yet
  auto markError = [&](int32_t innermost) {
    if (innermost == lastMarked) return;
    store_[base].flags |= DocumentErrorFlag;
    store_[innermost].flags |= ErrorInsideFlag;
    lastMarked = innermost;
  };

  // Closes the open elements of levels keep + 1 .. n as not ended and makes
  // their children their following siblings.  Closed one at a time from the
  // innermost outward, every child of every one of them would end up, in
  // document order, under the parent of the outermost; that result is built
  // here directly, outermost first, so each child is relinked once and a
  // deep run of unclosed tags costs linear time, not quadratic.
  auto closeNotEnded = [&](int32_t keep, std::string message) {
    store_[base].flags |= DocumentErrorFlag;
    const int32_t outermost = stack[keep].element;
    const int32_t newParent = store_[outermost].parent;
    bool errorInside = false;
    for (int32_t level = n; level > keep; --level) {
      ElementRecord& u = store_[stack[level - 1].element];
      const int32_t startTag = stack[level - 1].tagLength;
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
      const int32_t u = stack[level - 1].element;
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

  // The message naming the innermost open element, made only while no
  // error has been noted (only the first one is kept).
  auto innermostMessage = [&](const char* format, auto... before) {
    if (!errorText_.empty()) return std::string();
    const OpenElement& innermost = stack[n - 1];
    return platform::Format(format, before..., static_cast<int>(innermost.nameLength), nameOf(n),
                            static_cast<int>(innermost.start));
  };

  const auto* const bytes = reinterpret_cast<const unsigned char*>(text);
  for (;;) {
    // Character data and white space enter no tree, and whatever their
    // tokens, the next token that counts starts at the next '<': they are
    // passed over without being cut into tokens.
    cursor.nextOffset = bytes::SkipRun(bytes, cursor.nextOffset, kMarkupStart);
    int32_t nameLength = 0;
    switch (NextTokenInPlace(cursor, token, nameLength, &attributes_)) {
      case TokenStartTag: {
        if (usedCount_ == store_.capacity()) GrowStore(0);
        const int32_t e = usedCount_++;
        attributes_.EndTag();  // the tag's attributes belong to e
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
          element.length = token.length;  // complete; nothing stays open
        } else {
          stack[n] = OpenElement{e, token.start, token.length, nameLength};
          ++n;
          stack.GrowIfFull(n);
          if (index.active()) index.Push(nameOf(n), nameLength);
          cur = e;
        }
        break;
      }

      case TokenEndTag: {
        const char* name = text + cursor.wordStart;
        const int32_t nameLength = cursor.wordEnd - cursor.wordStart + 1;
        const int32_t k = MatchingLevel(name, nameLength);  // the innermost open element of that name
        if (k == 0) {
          markError(cur);
          if (errorText_.empty()) {
            errorText_ = platform::Format("No start tag for end tag '%.*s' at offset %d", static_cast<int>(nameLength),
                                          name, static_cast<int>(token.start));
          }
          break;
        }
        const int32_t matched = stack[k - 1].element;
        const int32_t openLevels = n;
        {
          ElementRecord& m = store_[matched];
          m.length = token.start + token.length - m.start;
          m.tagLengths = PackTagLengths(stack[k - 1].tagLength, token.length);
        }
        if (k < n) {
          closeNotEnded(k, innermostMessage("End tag '%.*s' at offset %d does not match start tag '%.*s' at offset %d",
                                            static_cast<int>(nameLength), name, static_cast<int>(token.start)));
        }
        if (index.active()) {
          for (int32_t level = openLevels; level >= k; --level) index.Pop();
        }
        cur = store_[matched].parent;
        n = k - 1;
        break;
      }

      case TokenMalformed:
        markError(cur);
        if (errorText_.empty()) errorText_ = token.error.Text();  // the only message worth its text
        break;

      case TokenEndOfText:
        if (n > 0) closeNotEnded(0, innermostMessage("Element '%.*s' at offset %d not ended"));
        return first;

      default:  // text, white space, CDATA, PI, comment, declaration
        break;
    }
  }
}

}  // namespace kelvaro
