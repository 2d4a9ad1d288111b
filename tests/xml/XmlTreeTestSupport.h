// Helpers that describe a parsed tree, shared by the XML tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "xml/XmlDocument.h"

namespace kelvaro::testing {

// The element's name as navigation reads it: the word after its '<'.
inline std::string ElementName(const XmlDocument& doc, int32_t index) {
  TextCursor cursor;
  cursor.text = doc.Text().data();  // the document's copy ends with a NUL
  cursor.nextOffset = doc.Record(index).start + 1;
  ReadWord(cursor);
  return std::string(doc.Text().substr(cursor.wordStart, cursor.wordEnd - cursor.wordStart + 1));
}

// The tree as "a(b! c)": names in document order, children in
// parentheses, '!' for an element closed without its end tag, '*' for one
// holding an error.  Checks on the way that every chain is consistently
// linked: parents, previous links, and the first child naming the last.
inline std::string DescribeChildren(const XmlDocument& doc, int32_t parent) {
  std::string out;
  const int32_t first = doc.Record(parent).firstChild;
  int32_t previous = 0;
  for (int32_t e = first; e != 0; e = doc.Record(e).next) {
    const ElementRecord& r = doc.Record(e);
    EXPECT_EQ(r.parent, parent) << "element " << e;
    if (previous != 0) {
      EXPECT_EQ(r.prev, previous) << "element " << e;
    }
    if (!out.empty()) out += ' ';
    out += ElementName(doc, e);
    if (r.flags & NotEndedFlag) out += '!';
    if (r.flags & ErrorInsideFlag) out += '*';
    if (r.firstChild != 0) {
      out += '(';
      out += DescribeChildren(doc, e);
      out += ')';
    }
    previous = e;
  }
  if (first != 0) {
    EXPECT_EQ(doc.Record(first).prev, previous) << "the first child names the last";
  }
  return out;
}

inline std::string DescribeTree(const XmlDocument& doc) { return DescribeChildren(doc, 0); }

}  // namespace kelvaro::testing
