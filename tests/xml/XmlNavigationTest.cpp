/*
 * Loads short XML texts into an XmlDocument and checks where its cursor stands and what its
 * attribute reads return. The cursor is three record indexes: the enclosing element, the current
 * one and the child last reached, with 0 for none. Records are numbered from 1 in the order of
 * their start tags, so an expected position can be counted off the text. Loading resets the
 * cursor, finding moves it along a level, and entering or leaving shifts all three by one level.
 * Attribute reads answer for the current element, so an element has to be found or entered before
 * it is read.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml/XmlDocument.h"

namespace kelvaro {
namespace {

// The three indexes are compared as one value, so a move that also disturbs an index it should
// have left alone fails the test.
struct Position {
  int32_t parent, current, child;
  bool operator==(const Position&) const = default;
};
// GoogleTest prints a Position through this operator when a comparison fails; without it the
// message would show raw bytes.
std::ostream& operator<<(std::ostream& out, const Position& p) {
  return out << "(" << p.parent << ", " << p.current << ", " << p.child << ")";
}
Position PositionOf(const XmlDocument& doc) { return {doc.ParentPos(), doc.CurrentPos(), doc.ChildPos()}; }

const char kKeepAlive[] =
    "<Msg Command=\"KeepAlive\" Sequence=\"7\"><Data Field=\"a\" Value=\"1\"/><Data Field=\"b\" Value=\"2\"/></Msg>";

TEST(XmlNavigation, DataLoopVisitsEveryFieldInOrder) {
  XmlDocument doc;
  doc.LoadText(kKeepAlive);
  ASSERT_TRUE(doc.FindElement("Msg"));
  EXPECT_EQ(doc.ReadAttribute("Command"), "KeepAlive");
  EXPECT_EQ(doc.ReadAttribute("Sequence"), "7");
  std::vector<std::string> seen;
  // A child search goes on behind the child last reached. Entering makes that child current so
  // that its attributes can be read, and leaving makes it the reached child again. Without the
  // LeaveElement the next search would look for Data below the first Data instead of beside it.
  while (doc.FindChildElement("Data")) {
    ASSERT_TRUE(doc.EnterElement());
    seen.push_back(doc.ReadAttribute("Field") + "=" + doc.ReadAttribute("Value"));
    ASSERT_TRUE(doc.LeaveElement());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "b=2"}));
  // Msg is record 1 and the two Data elements are 2 and 3, hence (0, 1, 3) once no further Data is
  // found.
  EXPECT_EQ(PositionOf(doc), (Position{0, 1, 3})) << "the failed search leaves Msg current, the last Data as child";
  EXPECT_EQ(doc.ReadAttribute("Command"), "KeepAlive");
}

TEST(XmlNavigation, FindElementMatchesWholeNamesOnly) {
  XmlDocument doc;
  // The names differ from Msg in case, by one letter more and by one letter less, so a match that
  // ignored case or compared just a prefix would be caught.
  for (const char* text : {"<msg/>", "<Msgs/>", "<Ms/>"}) {
    SCOPED_TRACE(text);
    doc.LoadText(text);
    EXPECT_FALSE(doc.FindElement("Msg"));
    EXPECT_EQ(PositionOf(doc), (Position{0, 0, 0}));
  }
  doc.LoadText("<Msg Command='x'/>");
  EXPECT_TRUE(doc.FindElement("Msg Command")) << "a name followed by a blank asks for that element";
}

TEST(XmlNavigation, FindElementWalksTheLevel) {
  XmlDocument doc;
  doc.LoadText("<a/><b/><a/>");
  EXPECT_TRUE(doc.FindElement(""));
  EXPECT_EQ(doc.CurrentPos(), 1);
  EXPECT_TRUE(doc.FindElement(nullptr));
  EXPECT_EQ(doc.CurrentPos(), 2) << "no name takes the next element";
  // From b at 2 the search goes forward to the second a at 3, not back to the one at 1; with
  // nothing behind 3, the next search fails and stays there.
  EXPECT_TRUE(doc.FindElement("a"));
  EXPECT_EQ(doc.CurrentPos(), 3) << "the search starts after the current element";
  EXPECT_FALSE(doc.FindElement("a"));
  EXPECT_EQ(doc.CurrentPos(), 3);
}

TEST(XmlNavigation, EnterAndLeaveMoveTheLevel) {
  XmlDocument doc;
  doc.LoadText("<r><a><x/><y/></a><b/></r>");  // r=1 a=2 x=3 y=4 b=5

  EXPECT_FALSE(doc.EnterElement()) << "nothing current yet";
  EXPECT_FALSE(doc.LeaveElement()) << "already at the top level";
  EXPECT_EQ(PositionOf(doc), (Position{0, 0, 0}));

  ASSERT_TRUE(doc.FindElement("r"));
  ASSERT_TRUE(doc.FindChildElement("a"));
  EXPECT_EQ(PositionOf(doc), (Position{0, 1, 2}));
  ASSERT_TRUE(doc.EnterElement());
  // Entering moves each index up one place: the current r becomes the parent, the reached a
  // becomes current, and no child of a has been reached yet.
  EXPECT_EQ(PositionOf(doc), (Position{1, 2, 0}));
  ASSERT_TRUE(doc.EnterElement());  // entered with no child reached
  EXPECT_EQ(PositionOf(doc), (Position{2, 0, 0}));
  ASSERT_TRUE(doc.FindElement("y")) << "the search starts at the entered element's first child";
  EXPECT_EQ(PositionOf(doc), (Position{2, 4, 0}));
  // Leaving is the reverse: y at 4 becomes the reached child of a, and a becomes current again
  // under r, so (2, 4, 0) turns into (1, 2, 4).
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(PositionOf(doc), (Position{1, 2, 4}));
  ASSERT_TRUE(doc.LeaveElement());
  EXPECT_EQ(PositionOf(doc), (Position{0, 1, 2}));
  // The child index still names a at 2 after the way down and back, so the next child without a
  // name is its sibling b at 5.
  ASSERT_TRUE(doc.FindChildElement(nullptr));
  EXPECT_EQ(PositionOf(doc), (Position{0, 1, 5}));
  EXPECT_FALSE(doc.LeaveElement());
}

TEST(XmlNavigation, ChildSearchFromAnEmptyLevelFallsBackToTheTopLevel) {
  XmlDocument doc;
  doc.LoadText("<a><b/></a>");
  ASSERT_TRUE(doc.FindElement("a"));
  ASSERT_TRUE(doc.FindChildElement("b"));
  ASSERT_TRUE(doc.EnterElement());
  ASSERT_TRUE(doc.EnterElement());  // inside b, which has no children
  EXPECT_EQ(PositionOf(doc), (Position{2, 0, 0}));
  // Nothing is current here, and index 0 is also the record of the document itself. The search
  // therefore runs over the document's own children, finds a at 1 and sets the parent index back
  // to 0.
  EXPECT_TRUE(doc.FindChildElement("a"));
  EXPECT_EQ(PositionOf(doc), (Position{0, 0, 1}));
}

TEST(XmlNavigation, DamagedDocumentIsWalkedAsFarAsItGoes) {
  XmlDocument doc;
  // Two top-level elements make the load report failure, yet the tree is kept and can be
  // navigated, so a false result does not mean an empty document.
  EXPECT_FALSE(doc.LoadText("<a/><b x='1'/>"));
  ASSERT_TRUE(doc.FindElement("a"));
  ASSERT_TRUE(doc.FindElement("b"));
  EXPECT_EQ(doc.ReadAttribute("x"), "1");
}

TEST(XmlNavigation, ReadAttributeOfTable) {
  const struct {
    const char* tag;
    const char* name;
    // Expected bytes after decoding. A literal such as "\xE8" "a" is split because a hex escape
    // takes every hex digit that follows, and the letter a is one.
    const char* value;
  } cases[] = {
      {"<Data Field Value=\"1\"/>", "Field", "Field"},  // no '=': its own name
      {"<Data Field=abc Value=1/>", "Field", "abc"},
      {"<Data Field=abc Value=1/>", "Value", "1/"},  // an unquoted value runs to the '>'
      {"<Data Field=\"\" Value=\"x\"/>", "Field", ""},
      {"<Data Field=\"\" Value=\"x\"/>", "Other", ""},
      {"<Data Field=\"a>b\" Kind='x\"y'/>", "Field", "a>b"},
      {"<Data Field=\"a>b\" Kind='x\"y'/>", "Kind", "x\"y"},
      {"<Data Field=>", "Field", ">"},
      {"<Data Field=\"1\" Field=\"2\"/>", "Field", "1"},
      {"<Data Fields=\"1\"/>", "Field", ""},
      {"<Data field=\"1\"/>", "Field", ""},
      {"<Data Field = \"v\" />", "Field", "v"},
      {"<Data\tField='v'\r\n/>", "Field", "v"},
      {"<Data Field>", "Field", "Field"},
      {"<Data Field/>", "Field", "Field"},
      {"<Data Field \"q\"/>", "Field", "Field"},       // a quoted token where a name belongs
      {"<Data a=\"Field\" Field=\"x\"/>", "Field", "x"},  // a value is no name
      {"<Data Data=\"x\"/>", "Data", "x"},              // the element's own name is passed over
      {"<Data x=\"1\"/ Field=\"2\">", "Field", ""},     // the attributes end at '/'
      {"<Data Value=\"a&lt;b&#x9A;\"/>", "Value", "a<b\x9A"},
      {"<Data Value=\"\xE8" "a\xF0\"/>", "Value", "\xE8" "a\xF0"},
      {"<Data Field=\"x\"/>", "", ""},
  };
  // One document serves all rows; each load resets the position, so FindElement starts at the
  // first element again.
  XmlDocument doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tag) + " " + c.name);
    doc.LoadText(c.tag);
    EXPECT_TRUE(doc.FindElement("Data"));
    EXPECT_EQ(doc.ReadAttribute(c.name), c.value);
  }
  // The Data of the last row is still current here, so the empty answer comes from the null name
  // and not from a missing element.
  EXPECT_EQ(doc.ReadAttribute(nullptr), "");
  doc.LoadText("<Data Field=\"x\"/>");
  EXPECT_EQ(doc.ReadAttribute("Field"), "") << "no current element";
}

// A quote that its start tag leaves open used to run on to the next quote
// anywhere in the text, so that an element answered with the attributes of
// those after it (and every read rescanned the rest of the message).
TEST(XmlNavigation, ReadAttributeNeverReadsPastItsStartTag) {
  // In the row for e, the quote after c pairs with the one after "e=", so the first '>' already
  // ends the start tag. Read as an attribute, e opens its value at that second quote and finds no
  // closing one inside the tag, which gives "f>" with the tag's own '>' included.
  const struct {
    const char* why;
    const char* text;
    int nth;  // which top-level element, from 1
    const char* name;
    const char* value;
  } cases[] = {
      {"open quote: not the next element's value", "<Data x=y\"z \" /><Data Field=\"Price\" Value=\"9\"/>", 1,
       "Value", ""},
      {"the next element reads as before", "<Data x=y\"z \" /><Data Field=\"Price\" Value=\"9\"/>", 2, "Value",
       "9"},
      {"a value that stands alone as '>' ends the tag", "<x q=><z y=\"1\"/>", 1, "y", ""},
      {"'>' standing alone is still a value", "<x y=><z y=\"1\"/>", 1, "y", ">"},
      {"a value cut short by the tag's end", "<a b=c\"d e=\"f>g\"/>", 1, "e", "f>"},
      {"an attribute written without '=' before an open quote", "<a x=y\"z b \"q><d b=\"1\"/>", 1, "b", "b"},
  };
  XmlDocument doc;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    doc.LoadText(c.text);
    bool reached = true;
    // Steps over nth top-level elements whatever their names; after a failed step the && keeps
    // FindElement from being called again.
    for (int i = 0; i < c.nth; ++i) reached = reached && doc.FindElement(nullptr);
    EXPECT_TRUE(reached);
    EXPECT_EQ(doc.ReadAttribute(c.name), c.value);
  }
}

// FindAttribute is called on a bare cursor whose text starts at the element's own name, without
// the '<'. wordStart and wordEnd are both inclusive, so the value 12 at offsets 5 and 6 is
// reported as 5 to 6 although no closing quote follows.
TEST(XmlNavigation, AttributeValueMayRunToTheEndOfText) {
  TextCursor cursor;
  cursor.text = "a x=\"12";
  cursor.nextOffset = 0;
  ASSERT_TRUE(FindAttribute(cursor, "x"));
  EXPECT_EQ(cursor.wordStart, 5);
  EXPECT_EQ(cursor.wordEnd, 6);
  // The search begins at nextOffset, so it is put back to the element's name before the second
  // text is searched.
  cursor.nextOffset = 0;
  cursor.text = "a x=";
  ASSERT_TRUE(FindAttribute(cursor, "x")) << "found without a value: its own name";
  EXPECT_EQ(cursor.wordStart, 2);
  EXPECT_EQ(cursor.wordEnd, 2);
}

}  // namespace
}  // namespace kelvaro
