/*
 * Checks the tree that XmlDocument builds from a text, for sound input as well as damaged. A table
 * compares the load result, the error message and a printed form of the tree, and producing that
 * print also verifies the parent and sibling links. Further tests look into single records for
 * offsets, tag lengths and flags. The last ones use very large inputs to check that packed fields
 * saturate and that a long run of unended elements is relinked correctly. Record 0 stands for the
 * document itself, so elements count from 1.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml/XmlDocument.h"
#include "XmlTreeTestSupport.h"

namespace kelvaro {
namespace {

using testing::DescribeTree;

// One text and what loading it must yield. errorText is the first error met while the tree is
// built, except that "No root element" and "Root element has sibling" are judged on the finished
// tree and replace it. That is why "<a><b>" reports a sibling and not an unended element.
struct TreeCase {
  const char* why;
  const char* text;
  bool wellFormed;
  const char* errorText;
  const char* tree;
};

TEST(XmlTree, StructureAndErrorsOfTable) {
  // An unended element keeps its place and its children follow it as siblings. In
  // "<r><a><x/><b><y/><c><z/></r>" the end tag of r closes a, b and c at once, so x, y and z land
  // behind their former parents under r. An error met inside an unended element is flagged on the
  // element that encloses it: the bad tag in b marks r, not a or b.
  const TreeCase cases[] = {
      {"null text", nullptr, false, "Empty document", ""},
      {"empty text", "", false, "Empty document", ""},
      {"nothing but white space, comment and PI", " <!-- c --> <?pi x?>\n", false, "No root element", ""},
      {"empty-element root", "<a/>", true, "", "a"},
      {"a message", "<Msg Command=\"KeepAlive\" Sequence=\"7\"><Data Field=\"a\" Value=\"1\"/>"
                    "<Data Field=\"b\" Value=\"2\"/></Msg>\n",
       true, "", "Msg(Data Data)"},
      {"prolog, comments and text are skipped", "<?xml version=\"1.0\"?><!DOCTYPE a><a>x<!--<b/>-->"
                                                "<![CDATA[<c/>]]><d/></a>",
       true, "", "a(d)"},
      {"end tag of an outer element", "<a><b></a>", false,
       "End tag 'a' at offset 6 does not match start tag 'b' at offset 3", "a(b!)"},
      {"children of an unended element move up", "<a><b><c/></a>", false,
       "End tag 'a' at offset 10 does not match start tag 'b' at offset 3", "a(b! c)"},
      {"deep unended run keeps document order", "<r><a><x/><b><y/><c><z/></r>", false,
       "End tag 'r' at offset 24 does not match start tag 'c' at offset 17", "r(a! x b! y c! z)"},
      {"end tag with no start tag", "<a></b></a>", false, "No start tag for end tag 'b' at offset 3", "a*"},
      {"text ends inside the root", "<a>", false, "Element 'a' at offset 0 not ended", "a!"},
      {"unended elements all move to the top level", "<a><b>", false, "Root element has sibling", "a! b!"},
      {"child of an unended root becomes its sibling", "<a><b/>", false, "Root element has sibling", "a! b"},
      {"two roots", "<a/><b/>", false, "Root element has sibling", "a b"},
      {"only an end tag", "</a>", false, "No root element", ""},
      {"names compare byte for byte", "<a></A>", false, "No start tag for end tag 'A' at offset 3", "a!"},
      {"end tag name continues with '='", "<a=b></a>", true, "", "a"},
      {"error inside is handed up from unended elements", "<r><a><b><1></r>", false,
       "Incorrect tag name character at offset 9", "r*(a! b!)"},
      {"malformed markup keeps the first message", "<a><1><!x></a>", false,
       "Incorrect tag name character at offset 3", "a*"},
      {"every element that meets an error is flagged", "<r><a><<</a><b><!x></b><1></r>", false,
       "Incorrect tag name character at offset 6", "r*(a* b*)"},
      {"text ending inside a start tag", "<a><b x=\"", false, "Element tag at offset 3 unterminated", "a!"},
      {"cp1250 names", "<\xC8" "a\x9A><\xF0/></\xC8" "a\x9A>", true, "", "\xC8" "a\x9A(\xF0)"},
  };
  // The document is reused for all rows, so an error, flag or element left over from the row
  // before would show up in the next.
  XmlDocument doc;
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(doc.LoadText(c.text), c.wellFormed);
    EXPECT_EQ(doc.IsWellFormed(), c.wellFormed);
    EXPECT_EQ(doc.ErrorText(), c.errorText);
    EXPECT_EQ(DescribeTree(doc), c.tree);
    // Record 0 spans the whole text, including white space and comments outside the root, and has
    // length 0 for null or empty text.
    EXPECT_EQ(doc.Record(0).length, c.text ? static_cast<int32_t>(std::string(c.text).size()) : 0);
    // Loading resets the navigation position, whether or not the text was well formed.
    EXPECT_EQ(doc.ParentPos(), 0);
    EXPECT_EQ(doc.CurrentPos(), 0);
    EXPECT_EQ(doc.ChildPos(), 0);
  }
}

// start, length, start-tag length, end-tag length, flags (depth included).
struct RecordFields {
  int32_t start, length;
  uint32_t startTag, endTag, flags;
};

// The trace names the record, since a failure is reported from inside this helper. The two tag
// lengths go through accessors because they share one packed field.
void ExpectRecord(const XmlDocument& doc, int32_t index, const RecordFields& want) {
  SCOPED_TRACE("record " + std::to_string(index));
  const ElementRecord& r = doc.Record(index);
  EXPECT_EQ(r.start, want.start);
  EXPECT_EQ(r.length, want.length);
  EXPECT_EQ(StartTagLength(r), want.startTag);
  EXPECT_EQ(EndTagLength(r), want.endTag);
  EXPECT_EQ(r.flags, want.flags);
}

TEST(XmlTree, RecordsHoldOffsetsLengthsAndFlags) {
  XmlDocument doc;
  ASSERT_TRUE(doc.LoadText("<a x=\"1\">t<b><c/></b  ><d/></a>"));
  // Four elements and the document's own record 0.
  EXPECT_EQ(doc.UsedCount(), 5);
  ExpectRecord(doc, 1, {0, 31, 9, 4, 0 | FirstChildFlag});
  // b starts at 10 and its end tag takes 17 to 22, blanks included, so that tag is 6 long and the
  // element 13. Its depth is 1 because the root has depth 0.
  ExpectRecord(doc, 2, {10, 13, 3, 6, 1 | FirstChildFlag});
  ExpectRecord(doc, 3, {13, 4, 4, 0, 2 | FirstChildFlag});
  ExpectRecord(doc, 4, {23, 4, 4, 0, 1});
  EXPECT_EQ(doc.Record(2).next, 4);
  // d is not a first child, so its prev names the sibling before it; a first child's prev names
  // the last child instead.
  EXPECT_EQ(doc.Record(4).prev, 2);
  EXPECT_EQ(doc.Record(0).firstChild, 1);
}

TEST(XmlTree, UnendedElementsGetTheirStartTagLength) {
  XmlDocument doc;
  EXPECT_FALSE(doc.LoadText("<a><bb x='1'></a>"));
  ExpectRecord(doc, 1, {0, 17, 3, 4, 0 | FirstChildFlag});
  // An unended element is as long as its start tag, here the 10 bytes of "<bb x='1'>", with no end
  // tag. The enclosing a still reaches to its own end tag, 17 bytes in all.
  ExpectRecord(doc, 2, {3, 10, 10, 0, 1 | FirstChildFlag | NotEndedFlag});
  EXPECT_EQ(doc.Record(0).flags, DocumentErrorFlag);

  EXPECT_FALSE(doc.LoadText("<a></A>"));
  ExpectRecord(doc, 1, {0, 3, 3, 0, 0 | FirstChildFlag | NotEndedFlag});
  EXPECT_EQ(doc.Record(0).flags, DocumentErrorFlag | ErrorInsideFlag) << "handed up from the unended root";
}

TEST(XmlTree, OverlongTagsSaturateTheirLengthFields) {
  // A misbehaving exchange may send tags longer than their packed fields
  // hold; the lengths saturate instead of spilling into each other, and the
  // element's own length stays exact.
  const std::string endTag = "</a" + std::string(2000, ' ') + ">";
  // The start tag is 5,000,008 bytes long and the end tag 2,004, each more than its packed field
  // can hold.
  const std::string startTag = "<a v=\"" + std::string(5'000'000, 'x') + "\">";
  const std::string text = startTag + endTag;
  XmlDocument doc;
  ASSERT_TRUE(doc.LoadText(text.c_str()));
  const ElementRecord& a = doc.Record(1);
  EXPECT_EQ(a.length, static_cast<int32_t>(text.size()));
  EXPECT_EQ(StartTagLength(a), StartTagLengthMask);
  EXPECT_EQ(EndTagLength(a), EndTagLengthMax);

  const std::string unended = startTag + "<b/>";
  EXPECT_FALSE(doc.LoadText(unended.c_str()));
  // The length of an unended element has to come from the token's exact length; taken from the
  // packed field it would be the saturated value.
  EXPECT_EQ(doc.Record(1).length, static_cast<int32_t>(startTag.size()));
}

TEST(XmlTree, DeepNestingIsBuiltInLinearTime) {
  // 200,000 unended elements, each relinked under the root once; closed one
  // at a time they would be relinked about 2 * 10^10 times.
  std::string text = "<r>";
  for (int i = 0; i < 200'000; ++i) text += "<a>";
  text += "</r>";
  XmlDocument doc;
  EXPECT_FALSE(doc.LoadText(text.c_str()));
  // Each "<a>" takes 3 bytes after "<r>", so the last one starts at 3 + 3 * 199,999 = 600,000 and
  // the end tag at 600,003. The message names the innermost open element.
  EXPECT_EQ(doc.ErrorText(), "End tag 'r' at offset 600003 does not match start tag 'a' at offset 600000");
  int count = 0;
  for (int32_t e = doc.Record(1).firstChild; e != 0; e = doc.Record(e).next) {
    // An assertion that ends the test, so a broken chain is reported once and not for each of the
    // 200,000 elements.
    ASSERT_EQ(doc.Record(e).parent, 1);
    ++count;
  }
  EXPECT_EQ(count, 200'000);
  // Records 0 and 1 are the document and r, so the last "<a>" has index UsedCount() - 1, and the
  // first child's prev must name it after relinking.
  EXPECT_EQ(doc.Record(doc.Record(1).firstChild).prev, doc.UsedCount() - 1);
  // Depth is set when the start tag is read and stays as it was when the element moves up: the
  // last "<a>" was opened at depth 200,000 and keeps the saturated value although its parent is
  // now r.
  EXPECT_EQ(Depth(doc.Record(doc.UsedCount() - 1)), DepthMask) << "depth saturates at 16 bits";
}

}  // namespace
}  // namespace kelvaro
