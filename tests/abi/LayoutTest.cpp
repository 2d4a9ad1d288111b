// The host ABI: the record offsets that a host compiled elsewhere relies on.
// On a 32-bit build they are the classic byte offsets exactly; on LP64
// every slot doubles.

#include <gtest/gtest.h>

#include <cstddef>

#include "kelvaro/kelvaro.h"

// C linkage keeps these names unmangled. The tests compare the returned sizes with sizeof in this
// C++ unit, so two units that disagree about a record's size are caught.
extern "C" size_t kelvaro_c_context_size(void);
extern "C" size_t kelvaro_c_request_size(void);
extern "C" size_t kelvaro_c_guest_size(void);

namespace {

// The size of one slot: 4 on a 32-bit build, 8 on LP64.
constexpr size_t kWord = sizeof(void*);

// One expected position in a record; name serves only to identify the row in a failure message.
struct SlotCase {
  const char* name;
  size_t offset;
  size_t classicOffset;  // the byte offset on a 32-bit host
};

TEST(HostContextLayout, EverySlotSitsAtItsClassicOffsetScaledToTheWord) {
  // Not every slot is listed, but an insertion or removal before a listed one shifts its offset
  // and fails that row.
  const SlotCase cases[] = {
      {"hostHandle", offsetof(HostContext, hostHandle), 0},
      {"GetUserName", offsetof(HostContext, GetUserName), 12},
      {"GetPassword", offsetof(HostContext, GetPassword), 16},
      {"GetGuestRecord", offsetof(HostContext, GetGuestRecord), 20},
      {"FetchRequest", offsetof(HostContext, FetchRequest), 44},
      {"FinishRequest", offsetof(HostContext, FinishRequest), 52},
      {"ReportRequestError", offsetof(HostContext, ReportRequestError), 56},
      {"ReadByte", offsetof(HostContext, ReadByte), 64},
      {"SendData", offsetof(HostContext, SendData), 68},
      {"StopRequested", offsetof(HostContext, StopRequested), 72},
      {"PostCallRecord", offsetof(HostContext, PostCallRecord), 80},
      {"PostRoomStatus", offsetof(HostContext, PostRoomStatus), 84},
      {"PostWakeUpStatus", offsetof(HostContext, PostWakeUpStatus), 88},
      {"LogEvent", offsetof(HostContext, LogEvent), 108},
      {"SetLinkState", offsetof(HostContext, SetLinkState), 112},
      {"PollLink", offsetof(HostContext, PollLink), 116},
      {"CloseLink", offsetof(HostContext, CloseLink), 120},
      {"interfaceName", offsetof(HostContext, interfaceName), 152},
      {"interfaceNumber", offsetof(HostContext, interfaceNumber), 160},
  };
  for (const auto& c : cases) {
    // Dividing by 4 gives the slot number: interfaceName at 152 is slot 38, which lies at byte 304
    // when a word has 8 bytes.
    EXPECT_EQ(c.offset, c.classicOffset / 4 * kWord) << c.name;
    // On a 32-bit build the offset is also compared directly, without the division that would
    // round down a table entry that is no multiple of 4.
    if (kWord == 4) {
      EXPECT_EQ(c.offset, c.classicOffset) << c.name;
    }
  }
  // The last listed offset, 160, is slot 40, so 41 words mean the record ends right after it. A
  // slot added at the end moves no offset and is noticed only here.
  EXPECT_EQ(sizeof(HostContext), 41 * kWord);
  EXPECT_EQ(kelvaro_c_context_size(), sizeof(HostContext));
}

// Any padding that rounded the record up to 16 bytes on a 64-bit build would fail here. With
// status at 8, four bytes remain for it.
TEST(HostRecordLayout, DateTimeIsTwelveBytesOnEveryAbi) {
  EXPECT_EQ(sizeof(DateTime), 12u);
  EXPECT_EQ(offsetof(DateTime, date), 0u);
  EXPECT_EQ(offsetof(DateTime, status), 8u);
}

TEST(HostRecordLayout, RequestAndGuestRecordsMatchTheClassicLayoutOn32Bits) {
  // These two checks stand before the skip so that they run on every build.
  EXPECT_EQ(kelvaro_c_request_size(), sizeof(HostRequest));
  EXPECT_EQ(kelvaro_c_guest_size(), sizeof(GuestRecord));
  // GTEST_SKIP leaves the test function, so nothing below it runs on a 64-bit build.
  if (kWord != 4) GTEST_SKIP() << "the classic record layout is the 32-bit one";
  // The embedded dates take 12 bytes each, not one slot: wakeUpDate at 36 puts wakeUpTime at 48
  // and host60 at 60.
  const SlotCase request[] = {
      {"hostInt0", offsetof(HostRequest, hostInt0), 0},
      {"code", offsetof(HostRequest, code), 8},
      {"room", offsetof(HostRequest, room), 12},
      {"hostString16", offsetof(HostRequest, hostString16), 16},
      {"host20", offsetof(HostRequest, host20), 20},
      {"hostString28", offsetof(HostRequest, hostString28), 28},
      {"hostString32", offsetof(HostRequest, hostString32), 32},
      {"wakeUpDate", offsetof(HostRequest, wakeUpDate), 36},
      {"wakeUpTime", offsetof(HostRequest, wakeUpTime), 48},
      {"host60", offsetof(HostRequest, host60), 60},
      {"fetchedAt", offsetof(HostRequest, fetchedAt), 68},
      {"host80", offsetof(HostRequest, host80), 80},
      {"hostString84", offsetof(HostRequest, hostString84), 84},
      {"hostInt88", offsetof(HostRequest, hostInt88), 88},
  };
  for (const auto& c : request) EXPECT_EQ(c.offset, c.classicOffset) << c.name;
  // hostInt88 starts at 88 and takes the last four bytes, so there is no padding at the end.
  EXPECT_EQ(sizeof(HostRequest), 92u);

  // The two dates at the end, at 32 and 44, lie 12 bytes apart, and 44 + 12 gives the total of 56
  // checked below.
  const SlotCase guest[] = {
      {"hostInt0", offsetof(GuestRecord, hostInt0), 0},
      {"hostString4", offsetof(GuestRecord, hostString4), 4},
      {"hostString8", offsetof(GuestRecord, hostString8), 8},
      {"firstName", offsetof(GuestRecord, firstName), 12},
      {"secondName", offsetof(GuestRecord, secondName), 16},
      {"hostString20", offsetof(GuestRecord, hostString20), 20},
      {"hostString28", offsetof(GuestRecord, hostString28), 28},
      {"hostDate32", offsetof(GuestRecord, hostDate32), 32},
      {"hostDate44", offsetof(GuestRecord, hostDate44), 44},
  };
  for (const auto& c : guest) EXPECT_EQ(c.offset, c.classicOffset) << c.name;
  EXPECT_EQ(sizeof(GuestRecord), 56u);
}

}  // namespace
