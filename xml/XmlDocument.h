// The message XML reader.  LoadText keeps a private copy of one message
// text and scans it once into a tree of ElementRecords that point back into
// the text by offset; element names and attribute values are read from the
// text again on every query, so nothing is copied at load time.
//
// The parser is forgiving: it notes the first error as ErrorText, marks the
// document as not well formed, and builds what it can, so that a damaged
// message can still be walked as far as its structure goes.  Only elements
// enter the tree; text, comments, CDATA, PIs and declarations are skipped.
//
// Navigation keeps a position of three element indexes (0 = none):
// parentPos (whose children form the current level; 0 = the top level),
// currentPos (the current element of that level) and childPos (the child of
// the current element last reached by FindChildElement).
#pragma once

#include <cstdint>
#include <string>

#include "xml/AttributeSpans.h"
#include "xml/ElementStore.h"
#include "xml/TextScanner.h"
#include "xml/Unescape.h"

namespace kelvaro {

class XmlDocument {
 public:
  // An empty document: ErrorText "Empty document", room for 8 records.
  XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses a NUL-terminated text (null = empty), forgetting the previous
  // one; only the allocated records are kept for reuse.  The position goes
  // back to the top level.  Returns IsWellFormed().  Texts beyond
  // MaxTextLength bytes are cut there (offsets are 32-bit).
  bool LoadText(const char* text);

  // True when the parse met no error and found exactly one root element.
  bool IsWellFormed() const;
  // The first error of the last LoadText; empty when there was none.
  const std::string& ErrorText() const { return errorText_; }

  // The next element of the current level after currentPos (from the
  // level's first when currentPos is 0) whose name matches name (null or ""
  // = any).  On success it becomes currentPos and childPos is cleared; on
  // failure nothing changes.
  bool FindElement(const char* name);
  // The next child of currentPos after childPos whose name matches; on
  // success it becomes childPos.  With no current element the first element
  // of the level is taken first.
  bool FindChildElement(const char* name);
  // Steps down: currentPos becomes the parent of the level and childPos the
  // current element.  False, with no change, when there is no current element.
  bool EnterElement();
  // Steps up: the level's parent becomes currentPos again and the element
  // left becomes childPos.  False, with no change, at the top level.
  bool LeaveElement();
  // The value of the current element's first attribute of that name, with
  // character and entity references decoded.  Empty for a missing
  // attribute, an empty value and no current element alike; an attribute
  // written without '=' gives its own name.  Only the element's start tag
  // is read: a quote it leaves open runs to the tag's end, not beyond.
  std::string ReadAttribute(const char* name) const;

  // Read-only views for callers that look below the navigation.
  static constexpr int32_t MaxTextLength = INT32_MAX - 1;
  const std::string& Text() const { return text_; }
  const ElementRecord& Record(int32_t index) const { return store_[index]; }
  int32_t UsedCount() const { return usedCount_; }
  int32_t Capacity() const { return store_.capacity(); }
  int32_t BlockSlots() const { return store_.blockSlots(); }
  int32_t ParentPos() const { return parentPos_; }
  int32_t CurrentPos() const { return currentPos_; }
  int32_t ChildPos() const { return childPos_; }

 private:
  void SetPosition(int32_t parent, int32_t current, int32_t child) {
    parentPos_ = parent;
    currentPos_ = current;
    childPos_ = child;
  }
  // Makes room for wanted records (0 = half as many again as are in use),
  // one block at most per call.
  void GrowStore(int32_t wanted);
  // Builds the elements of the text under base; returns the index of the
  // first element created, 0 if none.
  int32_t BuildTree(int32_t base, TextCursor& cursor);
  // Just past the '>' of the element's start tag.
  int32_t StartTagEnd(const ElementRecord& element) const;
  // The element after `after` (or the first child of level when after is
  // 0) whose name matches name; 0 if none.
  int32_t FindSibling(int32_t level, int32_t after, const char* name) const;

  std::string text_;       // private copy of the loaded text
  std::string errorText_;  // first error of the last LoadText
  int32_t parentPos_ = 0;
  int32_t currentPos_ = 0;
  int32_t childPos_ = 0;
  int32_t usedCount_ = 0;  // records in use, the document record included
  ElementStore store_;
  AttributeSpans attributes_;  // where each plain start tag's attributes lie
};

// Looks for the attribute name in the start tag at cursor.nextOffset (which
// stands on the element's name, right after its '<').  On success the
// value's span is left in wordStart/wordEnd: the bytes between the quotes,
// an unquoted value up to white space or '>', or, for an attribute written
// without '=', its own name.  The first attribute of that name wins.
//
// Bytes from end on are read as if the text ended there; end is just past
// the '>' that closes the start tag, or the offset of the text's NUL (there
// is no NUL before it).  Without end, the read goes up to the NUL.
bool FindAttribute(TextCursor& cursor, const char* name, int32_t end);
bool FindAttribute(TextCursor& cursor, const char* name);

}  // namespace kelvaro
