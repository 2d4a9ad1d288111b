// The reader against the copy of itself from before its tree builder and
// attribute read were bounded (legacy/LegacyReader.h), on texts made of
// malformed and well-formed pieces.  The tree, the error text and every
// record must be the same on every text; an attribute read must give what
// the old read gave whenever that value lay inside the element's own start
// tag, and otherwise what the old read gives when the text ends right after
// that start tag.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "legacy/LegacyReader.h"
#include "xml/XmlDocument.h"

namespace kelvaro {
namespace {

// Pieces a text is made of: the shapes of both known faults, names that
// end tags may close by a prefix ("a=b", "a[x]"), quotes and markup left
// open, markup in error of every kind, and a message's own elements.
const char* const kPieces[] = {
    "<a>", "</a>", "<b>", "</b>", "<a/>", "<a=b>", "</a=b>", "</a=>", "<a[x]>", "</a[x>", "</a[>", "<ab>",
    "</ab>", "</>", "</ >", "<A>", "</A>", "<a x='1'>", "<b y=\"2\"/>",
    "<Data x=y\"z \" />", "<Data Field=\"Price\" Value=\"9\"/>", "<Data Field=abc Value=1/>", "<Data Field=>",
    "<Data Field Value=\"1\"/>", "<Data Value='x\"y'/>", "<Data Value=\"a&lt;b\">", "</Data>",
    "<Msg Command=\"KeepAlive\" Sequence=\"7\">", "</Msg>", "<a b=c\"d e=\"f>", "g\">", "<x y=>", "<x y= >",
    "\"", "'", "=", ">", "<", " ", "\n", "x", "Value", "Field=\"q\"", "&amp;", "&#65;", "<1>", "<!x>",
    "<!-- c -->", "<!--", "-->", "<![CDATA[<a>]]>", "<![CDATA[", "]]>", "<?pi x?>", "<?pi", "?>",
    "<!DOCTYPE d [<!ENTITY e \"v>w\">]>", "<!DOCTYPE d [", "]>", "<!ELEMENT a>",
    "<<", "<>", "<!-x>", "<![x>", "<1 x=\"a>b\">", "<!x '<'>",
};

// A deterministic stream of texts: a few hundred pieces at most, some
// behind a run of open elements deep enough that end tags are looked up in
// the index rather than by walking the stack.
class Corpus {
 public:
  std::string Next() {
    std::string text;
    if (Below(4) == 0) {
      const int depth = 9 + static_cast<int>(Below(24));
      for (int i = 0; i < depth; ++i) text += kPieces[Below(8)];  // <a> </a> <b> ... <a[x]>
    }
    const int pieces = 1 + static_cast<int>(Below(14));
    for (int i = 0; i < pieces; ++i) text += kPieces[Below(std::size(kPieces))];
    return text;
  }

 private:
  uint32_t Below(size_t bound) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return static_cast<uint32_t>((state_ >> 33) % bound);
  }
  uint64_t state_ = 20261224;
};

void ExpectSameTree(const XmlDocument& doc, const legacy::Document& old) {
  EXPECT_EQ(doc.IsWellFormed(), old.IsWellFormed());
  EXPECT_EQ(doc.ErrorText(), old.ErrorText());
  ASSERT_EQ(doc.UsedCount(), old.UsedCount());
  for (int32_t i = 0; i < doc.UsedCount(); ++i) {
    const ElementRecord& a = doc.Record(i);
    const ElementRecord& b = old.Record(i);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << "record " << i;
  }
}

// What the old read gave for element's attribute name, read over text.
struct OldRead {
  bool found;
  int32_t start, end;  // the value's span
};
OldRead ReadOld(const std::string& text, int32_t elementStart, const char* name) {
  TextCursor cursor;
  cursor.text = text.c_str();
  cursor.nextOffset = elementStart + 1;
  const bool found = legacy::FindAttribute(cursor, name);
  return {found, cursor.wordStart, cursor.wordEnd};
}
std::string ValueOf(const std::string& text, const OldRead& read) {
  if (!read.found || read.end < read.start) return std::string();
  return UnescapeText(text.c_str() + read.start, read.end - read.start + 1);
}

struct ReadTally {
  int unchanged = 0;  // the old value lay inside its start tag
  int mended = 0;     // it did not
};

// Every element, reached by navigation as the protocol reaches them, and
// every name read on it.
void ExpectSameReads(XmlDocument& doc, const std::string& text, ReadTally& tally) {
  static const char* const kNames[] = {"Field", "Value", "x", "y", "e", "b", "z", "Data", "Command", "Sequence", ""};
  int32_t depth = 0;
  bool onElement = doc.FindElement(nullptr);
  for (;;) {
    if (onElement) {
      const ElementRecord& element = doc.Record(doc.CurrentPos());
      const int32_t tagEnd = element.start + static_cast<int32_t>(StartTagLength(element));
      const std::string cut = text.substr(0, static_cast<size_t>(tagEnd));
      for (const char* name : kNames) {
        const OldRead old = ReadOld(text, element.start, name);
        const bool inside = !old.found || (old.start >= element.start && old.end < tagEnd);
        const std::string expected = inside ? ValueOf(text, old) : ValueOf(cut, ReadOld(cut, element.start, name));
        EXPECT_EQ(doc.ReadAttribute(name), expected) << "element " << doc.CurrentPos() << " attribute " << name;
        ++(inside ? tally.unchanged : tally.mended);
      }
      doc.EnterElement();
      ++depth;
      onElement = doc.FindElement(nullptr);
    } else {
      if (depth == 0) break;
      doc.LeaveElement();
      --depth;
      onElement = doc.FindElement(nullptr);
    }
  }
}

TEST(ReaderDifferential, SameTreeAndReadsAsTheOldReaderOnEveryShape) {
  Corpus corpus;
  XmlDocument doc;
  legacy::Document old;
  ReadTally tally;
  for (int i = 0; i < 6000; ++i) {
    const std::string text = corpus.Next();
    SCOPED_TRACE(text);
    doc.LoadText(text.c_str());
    old.LoadText(text.c_str());
    ExpectSameTree(doc, old);
    ExpectSameReads(doc, text, tally);
  }
  // The corpus must reach both kinds of read, or the comparison proves
  // nothing about one of them.
  EXPECT_GT(tally.mended, 100);
  EXPECT_GT(tally.unchanged, 1000);
}

// The two faults' shapes, large enough that the old reader's cost shows
// (and the index is long in use), small enough for the old one to finish.
TEST(ReaderDifferential, SameTreeOnLargeHostileShapes) {
  std::vector<std::string> texts;
  std::string unmatched;
  for (int i = 0; i < 3000; ++i) unmatched += "<a>";
  for (int i = 0; i < 3000; ++i) unmatched += i % 3 == 0 ? "</b>" : i % 3 == 1 ? "</a=>" : "</c>";
  texts.push_back(unmatched + "</a></a><b></a>");
  std::string prefixes;  // names closed by their prefixes, opened and closed at depth
  for (int i = 0; i < 2000; ++i) prefixes += i % 2 ? "<a=b[c]>" : "<a[c>";
  for (int i = 0; i < 2000; ++i) prefixes += i % 4 == 0 ? "</a=b>" : i % 4 == 1 ? "</a>" : i % 4 == 2 ? "</x>" : "</a[c>";
  texts.push_back(prefixes);
  std::string interleaved;  // the index switched on, then pushed and popped
  for (int i = 0; i < 20; ++i) interleaved += "<r>";
  for (int i = 0; i < 2000; ++i) interleaved += i % 2 ? "<p></q><s>" : "</p></r>";
  texts.push_back(interleaved);

  XmlDocument doc;
  legacy::Document old;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    doc.LoadText(text.c_str());
    old.LoadText(text.c_str());
    ExpectSameTree(doc, old);
  }
}

}  // namespace
}  // namespace kelvaro
