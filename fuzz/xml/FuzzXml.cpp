// Arbitrary bytes, as a misbehaving exchange might send them, are loaded
// and the whole tree is walked with every navigation call, reading
// attributes of every element.  Besides the sanitizers' checks, the walk
// verifies what the rest of the driver relies on: every link stays inside
// the store, every record inside the text, and the navigation reaches each
// element exactly once.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "xml/XmlDocument.h"

namespace {

using kelvaro::ElementRecord;
using kelvaro::XmlDocument;

void Require(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "fuzz_xml: %s\n", what);
    std::abort();
  }
}

void CheckRecords(const XmlDocument& doc) {
  const int32_t used = doc.UsedCount();
  const auto textLength = static_cast<int32_t>(doc.Text().size());
  Require(used >= 1 && used <= doc.Capacity(), "used count outside the store");
  Require(doc.Record(0).length == textLength, "document length");
  for (int32_t i = 1; i < used; ++i) {
    const ElementRecord& r = doc.Record(i);
    Require(r.start >= 0 && r.start < textLength && doc.Text()[r.start] == '<', "element start");
    Require(r.length > 0 && r.length <= textLength - r.start, "element length");
    Require(r.parent >= 0 && r.parent < i, "parent link");
    Require(r.firstChild == 0 || (r.firstChild > i && r.firstChild < used), "first-child link");
    Require(r.next == 0 || (r.next > i && r.next < used), "next link");
    Require(r.prev > 0 && r.prev < used, "previous link");
  }
}

// A read as FindAttribute makes it over the current element's start tag,
// the way every tag that is not of the plain shape is read.  The spans
// noted at load for a plain tag must give the very same value.
std::string ReadByRescanning(const XmlDocument& doc, const char* name) {
  const ElementRecord& element = doc.Record(doc.CurrentPos());
  kelvaro::TextCursor cursor;
  cursor.text = doc.Text().data();
  cursor.nextOffset = element.start + 1;
  const int32_t end = element.start + static_cast<int32_t>(kelvaro::StartTagLength(element));
  if (!kelvaro::FindAttribute(cursor, name, end)) return std::string();
  Require(cursor.wordStart >= element.start && cursor.wordEnd < end, "a value outside its start tag");
  return kelvaro::UnescapeText(cursor.text + cursor.wordStart, cursor.wordEnd - cursor.wordStart + 1);
}

void ReadAttributes(const XmlDocument& doc, const std::string& inputName) {
  static const char* const kNames[] = {"Command", "Sequence", "Field", "Value", "Type", ""};
  const bool tagFits = kelvaro::StartTagLength(doc.Record(doc.CurrentPos())) < kelvaro::StartTagLengthMask;
  for (const char* name : kNames) {
    const std::string value = doc.ReadAttribute(name);
    if (tagFits) Require(value == ReadByRescanning(doc, name), "noted spans and a rescan disagree");
  }
  const std::string value = doc.ReadAttribute(inputName.c_str());
  if (tagFits) Require(value == ReadByRescanning(doc, inputName.c_str()), "noted spans and a rescan disagree");
  doc.ReadAttribute(nullptr);
}

// The protocol's own loop over the children of the current element.
void DataLoop(XmlDocument& doc, const char* name) {
  // With no current element the first search takes one (or, on an empty
  // level, searches the top level); after that the current one stays.
  int32_t current = -1;
  while (doc.FindChildElement(name)) {
    if (current < 0) current = doc.CurrentPos();
    Require(doc.CurrentPos() == current, "child search moved the current element");
    Require(doc.EnterElement(), "enter after a child was found");
    ReadAttributes(doc, name ? name : "");
    Require(doc.LeaveElement(), "leave after enter");
  }
}

// Preorder walk of the whole tree by navigation alone, without recursion
// (a hostile text may nest elements thousands deep).
void Walk(XmlDocument& doc, const std::string& inputName) {
  int32_t visited = 0;
  int32_t depth = 0;
  bool onElement = doc.FindElement(nullptr);
  for (;;) {
    if (onElement) {
      ++visited;
      Require(visited < doc.UsedCount(), "an element reached twice");
      ReadAttributes(doc, inputName);
      Require(doc.EnterElement(), "enter the current element");
      ++depth;
      onElement = doc.FindElement(nullptr);
    } else {
      if (depth == 0) break;
      Require(doc.LeaveElement(), "leave an entered element");
      --depth;
      // Searches by name among the children; FindElement below continues
      // after the current element whatever they leave in childPos.
      DataLoop(doc, "Data");
      DataLoop(doc, inputName.c_str());
      DataLoop(doc, nullptr);
      onElement = doc.FindElement(nullptr);
    }
  }
  Require(visited == doc.UsedCount() - 1, "an element not reached");
  Require(!doc.LeaveElement(), "leave at the top level");
}

// The scanner's own loops for the common tokens must agree with its
// byte-by-byte state machine on every token of every text, and so must
// the loop that notes attribute spans on the way, as the tree builder
// runs it.
void CompareScanners(const std::string& text) {
  kelvaro::TextCursor fast, slow, noting;
  fast.text = slow.text = noting.text = text.c_str();
  kelvaro::XmlToken a, b, c;
  kelvaro::AttributeSpans spans;
  spans.Clear();
  for (;;) {
    int32_t nameLength = 0;
    const kelvaro::TokenKind noted = kelvaro::NextTokenInPlace(noting, c, nameLength, &spans);
    if (noted == kelvaro::TokenStartTag) spans.EndTag();
    const kelvaro::TokenKind kind = kelvaro::NextToken(fast, a);
    Require(noted == kind && c.start == a.start && c.length == a.length && c.flags == a.flags &&
                noting.nextOffset == fast.nextOffset,
            "noting attribute spans changes the tokens");
    Require(kind == kelvaro::NextTokenByteByByte(slow, b), "scanners disagree on the kind");
    Require(a.start == b.start && a.length == b.length && a.flags == b.flags, "scanners disagree on the extent");
    Require(fast.nextOffset == slow.nextOffset, "scanners disagree on the next offset");
    if (kind == kelvaro::TokenEndOfText) break;
    if (kind == kelvaro::TokenEndTag) {
      Require(fast.wordStart == slow.wordStart && fast.wordEnd == slow.wordEnd, "scanners disagree on the name");
    }
    if (kind == kelvaro::TokenStartTag || kind == kelvaro::TokenMalformed) {
      Require(a.text == b.text, "scanners disagree on the text");
    }
    if (kind == kelvaro::TokenMalformed) Require(c.error.Text() == a.text, "the message kept in parts differs");
  }
}

void Exercise(XmlDocument& doc, const std::string& text, const std::string& inputName) {
  doc.LoadText(text.c_str());
  CheckRecords(doc);
  Walk(doc, inputName);
  // The calls from a fresh position, as the protocol code makes them.
  doc.LoadText(text.c_str());
  doc.FindElement("Msg");
  doc.ReadAttribute("Command");
  DataLoop(doc, "Data");
  doc.LoadText(text.c_str());
  DataLoop(doc, inputName.c_str());
  doc.FindElement(inputName.c_str());
  doc.EnterElement();
  doc.FindChildElement(nullptr);
  doc.LeaveElement();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // LoadText takes a C string: the text ends at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string loaded = text.c_str();
  // A name from the input: its bytes after the first '<', up to eight.
  std::string inputName;
  const size_t lt = loaded.find('<');
  if (lt != std::string::npos) inputName = loaded.substr(lt + 1, 8);

  CompareScanners(loaded);
  XmlDocument fresh;
  Exercise(fresh, loaded, inputName);
  // One document for every input: each text is loaded over the records
  // of longer and shorter texts before it.
  static XmlDocument reused;
  Exercise(reused, loaded, inputName);

  kelvaro::UnescapeText(text.data(), static_cast<int>(size));
  kelvaro::UnescapeText(loaded.c_str(), -1);
  return 0;
}
