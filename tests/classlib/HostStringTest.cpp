// The shared string object: reference counting across copies, the shared
// empty text, and the live count that leak checks rely on.

#include <gtest/gtest.h>

#include <cstring>

#include "kelvaro/classlib.h"

namespace {

// Counts are compared with the value read at the start, so strings already alive elsewhere in the
// process don't affect the result.
TEST(HostString, EmptyStringIsSharedAndNeverCounted) {
  const long before = HostStringLiveCount();
  HostString a, b;
  HostStringInit(&a);
  HostStringInit(&b);
  EXPECT_EQ(a.text, b.text);
  EXPECT_STREQ(a.text, "");
  // Null and "" both have to lead back to the shared text; a value allocated for either would
  // raise the live count above before.
  HostStringAssign(&a, nullptr);
  HostStringAssign(&b, "");
  EXPECT_EQ(HostStringLength(&a), 0u);
  EXPECT_EQ(HostStringLiveCount(), before);
  HostStringRelease(&a);
  HostStringRelease(&a);  // releasing an empty string twice is harmless
  EXPECT_STREQ(a.text, "");
}

TEST(HostString, CopiesShareOneValueUntilTheLastReleaseFreesIt) {
  const long before = HostStringLiveCount();
  HostString original;
  HostStringInit(&original);
  HostStringAssign(&original, "Soba 101 \x9A");
  EXPECT_EQ(HostStringLiveCount(), before + 1);
  // Eight bytes of "Soba 101", a blank and the single byte 0x9A make 10; the length counts bytes,
  // without the terminator.
  EXPECT_EQ(HostStringLength(&original), 10u);

  // The live count follows values, not handles: two handles on one text still count as one.
  HostString copy = HostStringCopy(&original);
  EXPECT_EQ(copy.text, original.text);
  EXPECT_EQ(HostStringLiveCount(), before + 1);

  HostStringRelease(&original);
  EXPECT_STREQ(copy.text, "Soba 101 \x9A");
  EXPECT_EQ(HostStringLiveCount(), before + 1);
  HostStringRelease(&copy);
  EXPECT_EQ(HostStringLiveCount(), before);
}

TEST(HostString, AssignFromItsOwnTextKeepsTheBytes) {
  HostString s;
  HostStringInit(&s);
  HostStringAssign(&s, "room 205");
  // The source points into the buffer being replaced: offset 5 of "room 205" is the '2'. The new
  // bytes must be taken before the old value is let go, or the copy would read freed memory.
  HostStringAssign(&s, s.text + 5);
  EXPECT_STREQ(s.text, "205");
  HostStringAssignBytes(&s, "ab\0cd", 5);
  EXPECT_EQ(HostStringLength(&s), 5u);
  // Comparing six bytes for a length of 5 also checks the terminator after the embedded NUL and
  // "cd".
  EXPECT_EQ(std::memcmp(s.text, "ab\0cd", 6), 0);
  HostStringRelease(&s);
}

TEST(ClassLib, ModulesRegisterAndUnregisterByName) {
  const int before = ClassLibModuleCount();
  EXPECT_GE(before, 0);
  ClassLibRegisterModule("probe");
  EXPECT_EQ(ClassLibModuleCount(), before + 1);
  ClassLibUnregisterModule("probe");
  EXPECT_EQ(ClassLibModuleCount(), before);
}

}  // namespace
