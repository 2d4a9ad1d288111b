/*
 * Checks the block-wise record store and the document built on it: how capacity grows, which
 * records keep their address, and whether links and navigation hold across block boundaries. The
 * first tests drive ElementStore directly, writing start values that serve as markers. The later
 * ones go through XmlDocument, where record 0 is no element, record 1 is the root and the children
 * follow in text order. ManyChildren makes its children equally long, so an element's offset can
 * be computed from its index.
 */
#include <gtest/gtest.h>

#include <string>

#include "xml/ElementStore.h"
#include "xml/XmlDocument.h"
#include "XmlTreeTestSupport.h"

namespace kelvaro {
namespace {

// Grow may give less than was asked for, so a caller that needs more has to look at capacity() and
// call again.
TEST(ElementStore, GrowthAddsAtMostOneBlockAndKeepsRecords) {
  ElementStore store;
  store.Grow(8);
  EXPECT_EQ(store.capacity(), 8);
  EXPECT_EQ(store.blockSlots(), 4);
  for (int32_t i = 0; i < 8; ++i) store[i].start = i;

  store.Grow(5);  // never shrinks
  EXPECT_EQ(store.capacity(), 8);

  store.Grow(300'000);  // stops at the end of the block after the last one
  EXPECT_EQ(store.capacity(), 2 * ElementStore::BlockRecords);
  // One record into block 2: blocks 0 and 1 are now full and block 2 can still grow, which the
  // address check below relies on.
  store.Grow(2 * ElementStore::BlockRecords + 1);
  EXPECT_EQ(store.capacity(), 2 * ElementStore::BlockRecords + 1);
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(store[i].start, i) << "records survive every growth";

  const ElementRecord* fullBlock = &store[1];
  store[2 * ElementStore::BlockRecords].start = 42;
  store.Grow(2 * ElementStore::BlockRecords + 100);
  EXPECT_EQ(&store[1], fullBlock) << "records in full blocks never move";
  EXPECT_EQ(store[2 * ElementStore::BlockRecords].start, 42);
}

// A small first block lives inside the store; growing out of it (within
// block 0, and into block 1) must carry every record along.
TEST(ElementStore, RecordsSurviveGrowingOutOfTheSmallFirstBlock) {
  // 65'536 fills block 0 exactly, 65'537 opens block 1 with a single record, and 70'000 grows that
  // block.
  const int32_t steps[] = {8, 14, 32, 33, 100, 65'536, 65'537, 70'000};
  ElementStore store;
  int32_t filled = 0;
  for (int32_t wanted : steps) {
    store.Grow(wanted);
    ASSERT_EQ(store.capacity(), wanted);
    for (int32_t i = 0; i < filled; ++i) ASSERT_EQ(store[i].start, i * 3) << "after growing to " << wanted;
    for (; filled < wanted; ++filled) store[filled].start = filled * 3;
  }
}

TEST(ElementStore, FreshDocumentIsEmpty) {
  XmlDocument doc;
  EXPECT_FALSE(doc.IsWellFormed());
  EXPECT_EQ(doc.ErrorText(), "Empty document");
  EXPECT_EQ(doc.Capacity(), 8);
  // Record 0 counts as used even with no element loaded.
  EXPECT_EQ(doc.UsedCount(), 1);
  EXPECT_FALSE(doc.FindElement(nullptr));
  EXPECT_FALSE(doc.FindChildElement(nullptr));
  EXPECT_EQ(doc.ReadAttribute("x"), "");
}

// A root with count empty children, each "<d i='nnnnnn'/>" of 15 bytes.
std::string ManyChildren(int count) {
  std::string text = "<r>";
  char child[32];
  for (int i = 0; i < count; ++i) {
    std::snprintf(child, sizeof child, "<d i='%06d'/>", i);
    text += child;
  }
  return text + "</r>";
}

TEST(ElementStore, DocumentSpreadOverSeveralBlocks) {
  constexpr int kChildren = 140'000;  // records 0 .. 140,001: three blocks
  const std::string text = ManyChildren(kChildren);
  XmlDocument doc;
  ASSERT_TRUE(doc.LoadText(text.c_str())) << doc.ErrorText();
  EXPECT_EQ(doc.UsedCount(), kChildren + 2);
  EXPECT_GE(doc.Capacity(), doc.UsedCount());

  // Indexes on both sides of each block boundary resolve to their element.
  for (int32_t index : {65'535, 65'536, 131'071, 131'072, kChildren + 1}) {
    SCOPED_TRACE(index);
    // "<r>" takes 3 bytes and the first child is record 2, so record 65'535 starts at 3 + 65'533 *
    // 15 = 982'998.
    EXPECT_EQ(doc.Record(index).start, 3 + (index - 2) * 15);
    EXPECT_EQ(doc.Record(index).parent, 1);
  }
  EXPECT_EQ(doc.Record(65'535).next, 65'536);
  EXPECT_EQ(doc.Record(65'536).prev, 65'535);

  ASSERT_TRUE(doc.FindElement("r"));
  int visited = 0;
  // Leaving a child keeps it as the place to search on from, so each pass finds the next sibling.
  while (doc.FindChildElement("d")) {
    ASSERT_TRUE(doc.EnterElement());
    char expected[8];
    std::snprintf(expected, sizeof expected, "%06d", visited);
    ASSERT_EQ(doc.ReadAttribute("i"), expected);
    ASSERT_TRUE(doc.LeaveElement());
    ++visited;
  }
  EXPECT_EQ(visited, kChildren);
}

TEST(ElementStore, ShorterTextReusesAGrownDocument) {
  XmlDocument doc;
  const std::string big = ManyChildren(70'000);
  ASSERT_TRUE(doc.LoadText(big.c_str()));
  ASSERT_TRUE(doc.FindElement("r"));
  // Leaves the position on a child, which the next load has to reset.
  ASSERT_TRUE(doc.FindChildElement("d"));
  const int32_t capacity = doc.Capacity();

  EXPECT_FALSE(doc.LoadText("<Msg><b></Msg>"));
  EXPECT_EQ(doc.ErrorText(), "End tag 'Msg' at offset 8 does not match start tag 'b' at offset 5");
  ASSERT_TRUE(doc.LoadText("<Msg Command=\"x\"><Data Field=\"a\"/></Msg>"));
  EXPECT_EQ(doc.Capacity(), capacity) << "capacity is kept for the next text";
  EXPECT_EQ(doc.UsedCount(), 3);
  EXPECT_EQ(doc.ErrorText(), "");
  EXPECT_EQ(doc.CurrentPos(), 0);
  EXPECT_EQ(testing::DescribeTree(doc), "Msg(Data)");
  // Record 2 was the first of 70'000 siblings before; now it is an only child.
  EXPECT_EQ(doc.Record(2).next, 0) << "nothing of the old tree shows through";
  ASSERT_TRUE(doc.FindElement("Msg"));
  EXPECT_EQ(doc.ReadAttribute("Command"), "x");
  ASSERT_TRUE(doc.FindChildElement("Data"));
  EXPECT_FALSE(doc.FindChildElement("Data"));
}

}  // namespace
}  // namespace kelvaro
