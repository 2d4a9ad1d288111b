/*
 * kelvaro.h -- the host interface of the KelvaroXml telephone-exchange driver.
 *
 * A front-office host loads the module (libKelvaroXml.so on Linux,
 * KelvaroXml.dll on Windows), fills a HostContext (its own
 * handle, a table of callbacks and two settings) and calls Run on a thread of
 * its own.  Run returns 0 once StopRequested answers nonzero, and not before.
 *
 * The driver never touches a socket or a port: the link to the exchange
 * belongs to the host.  The driver reads received bytes one at a time with
 * ReadByte, hands outbound text to SendData and learns the link's state by
 * polling PollLink.  Everything it produces for the front office comes back
 * through the callbacks below.
 *
 * General rules for every callback:
 *   - C linkage, the calling convention KELVARO_CALL (__cdecl on 32-bit
 *     Windows, see classlib.h), hostHandle first, int result.
 *   - Callbacks are called one at a time, from the thread that runs Run.
 *   - Every pointer handed to a callback is valid during that call only; the
 *     host copies what it wants to keep.  Texts are NUL-terminated cp1250.
 *   - The driver never writes into the HostContext; the host fills every
 *     slot before calling Run and keeps the record alive until Run returns.
 *     No slot may be NULL.
 *   - A callback should not block for long: the driver has no thread of its
 *     own, so the pace of the whole driver is the pace of the callbacks.
 *
 * Layout: the record is an array of machine words.  Slot k sits at byte
 * offset k * sizeof(void*).  On a 32-bit ABI that is exactly the classic
 * offset table (hostHandle at 0, GetUserName at 12, ..., interfaceNumber at
 * 160); on 64-bit platforms every offset is doubled, on LP64 (Linux) and
 * LLP64 (Windows) alike, since every slot is a pointer and interfaceNumber an
 * int at the start of its slot.  Unlisted slots are reserved and must be zero.
 */
#ifndef KELVARO_KELVARO_H
#define KELVARO_KELVARO_H

#include <stddef.h>
#include <stdint.h>

#include "kelvaro/classlib.h"

/* Run is the module's only export.  On Windows the driver's build exports it
 * from KelvaroXml.dll and a host that links the import library imports it (a
 * host that uses GetProcAddress needs neither); on ELF the driver's build
 * exports it by visibility. */
#if defined(_WIN32)
#if defined(KELVARO_DRIVER_BUILD)
#define KELVARO_API __declspec(dllexport)
#else
#define KELVARO_API __declspec(dllimport)
#endif
#elif defined(KELVARO_DRIVER_BUILD)
#define KELVARO_API __attribute__((visibility("default")))
#else
#define KELVARO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------- */
/* Values                                                                  */
/* ---------------------------------------------------------------------- */

/* An OLE automation date: days since 30 December 1899, the time of day as the
 * fraction (before that day the value is negative, its whole part counts the
 * days back and its fraction is still the time of day: -1.25 is
 * 29 December 1899, 06:00).  status 0 = valid, 1 = invalid (date then 0.0).
 * A call's duration uses the same record: a length in days and a status.
 * Packed to 4 bytes so that it is 12 bytes on every ABI: on LP64 `date` may
 * therefore sit on a 4-byte boundary, so read it by value (copy it into a
 * double) rather than through a double* or double&. */
#pragma pack(push, 4)
typedef struct DateTime {
  double date;
  int32_t status;
} DateTime;
#pragma pack(pop)

enum { DateTimeValid = 0, DateTimeInvalid = 1 };

/* A front-office request, filled by FetchRequest.  The driver clears the
 * record before every fetch (strings empty, integers 0, dates 0.0 valid),
 * releases every string after the request is done, and reads only code,
 * room, wakeUpDate and wakeUpTime.  Fields named host* are the host's own.
 * On a 32-bit ABI the record is exactly 92 bytes with the classic offsets. */
typedef struct HostRequest {
  int32_t hostInt0;          /* the host's; 0 before the fetch */
  unsigned char host4[4];    /* the host's */
  HostString code;           /* "76" check-in, "77" check-out, "66" allow and
                                "67" bar the outside line, "64" set and
                                "65" cancel a wake-up call */
  HostString room;           /* the room telephone's extension */
  HostString hostString16;   /* the host's */
  unsigned char host20[8];   /* the host's */
  HostString hostString28;   /* the host's */
  HostString hostString32;   /* the host's */
  DateTime wakeUpDate;       /* only day, month and year are used */
  DateTime wakeUpTime;       /* only hour, minute and second are used */
  unsigned char host60[8];   /* the host's */
  DateTime fetchedAt;        /* set by the driver to the local time after each fetch */
  unsigned char host80[4];   /* the host's */
  HostString hostString84;   /* the host's */
  int32_t hostInt88;         /* the host's; 0 before the fetch */
} HostRequest;

/* A guest, filled by GetGuestRecord for check-in and check-out.  Cleared by
 * the driver before the call; its strings are released after it.  On a
 * 32-bit ABI exactly 56 bytes. */
typedef struct GuestRecord {
  int32_t hostInt0;          /* the host's; 0 before the call */
  HostString hostString4;    /* the host's */
  HostString hostString8;    /* the host's */
  HostString firstName;      /* printed first in the event log */
  HostString secondName;     /* printed second */
  HostString hostString20;   /* the host's */
  HostString hostString24;   /* the host's */
  HostString hostString28;   /* the host's */
  DateTime hostDate32;       /* the host's */
  DateTime hostDate44;       /* the host's */
} GuestRecord;

/* ---------------------------------------------------------------------- */
/* Callbacks                                                               */
/* ---------------------------------------------------------------------- */

/* Copies the exchange user name (or password) into buffer as NUL-terminated
 * cp1250, at most size bytes plus the NUL (size is 255, the buffer 256).
 * Called once per Run.  The result is ignored; the driver terminates the
 * buffer at byte 255 itself, whatever the host wrote. */
typedef int (KELVARO_CALL *KelvaroGetCredentialFn)(void* hostHandle, char* buffer, int size);

/* Fills out with the guest staying in room.  room is passed by value: it is
 * a new reference that the host owns and must HostStringRelease.  The host
 * may assign the strings of out; the driver releases them.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroGetGuestRecordFn)(void* hostHandle, HostString room, GuestRecord* out);

/* Delivers the oldest queued front-office request into request (which the
 * driver cleared).  Returns 0 when a request was delivered, anything else
 * when none is pending. */
typedef int (KELVARO_CALL *KelvaroFetchRequestFn)(void* hostHandle, HostRequest* request);

/* Tells the host that the request delivered by FetchRequest has been dealt
 * with (sent, refused, or unrecognised).  Called exactly once for every
 * delivered request, unless a stop cut it short.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroFinishRequestFn)(void* hostHandle, HostRequest* request);

/* Reports a failed request: code "0001" the exchange did not confirm a
 * wake-up set or cancel, "0003" the request code is unknown.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroReportRequestErrorFn)(void* hostHandle, const char* code, HostRequest* request);

/* Reads one received byte into *out.  Returns 0 when a byte was delivered,
 * -99 when the link has failed, anything else when no byte is there now.
 * May wait a few milliseconds for a byte: this paces the driver. */
typedef int (KELVARO_CALL *KelvaroReadByteFn)(void* hostHandle, unsigned char* out);

/* Sends length bytes (no NUL) to the exchange.  Returns 0 when sent, -99
 * when the link has failed, anything else when the bytes were not sent. */
typedef int (KELVARO_CALL *KelvaroSendDataFn)(void* hostHandle, const char* bytes, int length);

/* Nonzero when the host wants Run to return.  Asked before the first pass,
 * after every pass and inside request processing and acknowledgement waits. */
typedef int (KELVARO_CALL *KelvaroStopRequestedFn)(void* hostHandle);

/* A call made from a room, for the guest's bill.  code is always 105; start
 * and start2 are two copies of the call's start (status 1 when the exchange
 * sent no valid start but a charge); duration is a span in days; charge is
 * in the exchange's currency.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroPostCallRecordFn)(void* hostHandle, int code, const DateTime* start,
                                                    const DateTime* start2, const DateTime* duration,
                                                    const char* room, int impulses, double charge,
                                                    const char* calledNumber);

/* A room status change: code "21", two readings of the local time, the room,
 * the employer field (may be empty) and the status code.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroPostRoomStatusFn)(void* hostHandle, const char* code, const DateTime* date,
                                                    const DateTime* time, const char* room,
                                                    const char* employer, const char* status);

/* A wake-up event: code "14" set (confirmed or reported), "15" cancel
 * confirmed, "22" a wake-up result reported by the exchange (text = its
 * status).  wakeUp and wakeUp2 are the same pointer.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroPostWakeUpStatusFn)(void* hostHandle, const char* code, const DateTime* now,
                                                      const DateTime* wakeUp, const char* room,
                                                      const DateTime* wakeUp2, const char* text);

/* An event for the front office: when is the local date and time, text a
 * Croatian cp1250 line.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroLogEventFn)(void* hostHandle, const DateTime* when, const char* text);

/* The driver's view of the link: 0 = up, 1 = down.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroSetLinkStateFn)(void* hostHandle, int state);

/* The host's link state: -1 = down, 1 = (re)established since the last poll,
 * 0 = up and unchanged. */
typedef int (KELVARO_CALL *KelvaroPollLinkFn)(void* hostHandle);

/* Asks the host to drop the connection (the driver gave up on it); the host
 * reconnects as it sees fit and reports that through PollLink.  Result ignored. */
typedef int (KELVARO_CALL *KelvaroCloseLinkFn)(void* hostHandle);

/* ---------------------------------------------------------------------- */
/* The host's record                                                       */
/* ---------------------------------------------------------------------- */

typedef struct HostContext {
  void* hostHandle;                              /* slot 0: opaque, passed to every callback */
  void* reserved1[2];                            /* slots 1-2 */
  KelvaroGetCredentialFn GetUserName;            /* slot 3 */
  KelvaroGetCredentialFn GetPassword;            /* slot 4 */
  KelvaroGetGuestRecordFn GetGuestRecord;        /* slot 5 */
  void* reserved6[5];                            /* slots 6-10 */
  KelvaroFetchRequestFn FetchRequest;            /* slot 11 */
  void* reserved12[1];                           /* slot 12 */
  KelvaroFinishRequestFn FinishRequest;          /* slot 13 */
  KelvaroReportRequestErrorFn ReportRequestError;/* slot 14 */
  void* reserved15[1];                           /* slot 15 */
  KelvaroReadByteFn ReadByte;                    /* slot 16 */
  KelvaroSendDataFn SendData;                    /* slot 17 */
  KelvaroStopRequestedFn StopRequested;          /* slot 18 */
  void* reserved19[1];                           /* slot 19 */
  KelvaroPostCallRecordFn PostCallRecord;        /* slot 20 */
  KelvaroPostRoomStatusFn PostRoomStatus;        /* slot 21 */
  KelvaroPostWakeUpStatusFn PostWakeUpStatus;    /* slot 22 */
  void* reserved23[4];                           /* slots 23-26 */
  KelvaroLogEventFn LogEvent;                    /* slot 27 */
  KelvaroSetLinkStateFn SetLinkState;            /* slot 28 */
  KelvaroPollLinkFn PollLink;                    /* slot 29 */
  KelvaroCloseLinkFn CloseLink;                  /* slot 30 */
  void* reserved31[7];                           /* slots 31-37 */
  const char* interfaceName;                     /* slot 38: names the trace file */
  void* reserved39[1];                           /* slot 39 */
  int interfaceNumber;                           /* slot 40 (first bytes): names the trace file */
} HostContext;

/* The driver's only entry point.  Runs the link supervision loop on the
 * calling thread until StopRequested answers nonzero; returns 0. */
KELVARO_API int KELVARO_CALL Run(HostContext* context);

/* Type of Run, for hosts that resolve it with dlsym or GetProcAddress. */
typedef int (KELVARO_CALL *KelvaroRunFn)(HostContext* context);

/* ---------------------------------------------------------------------- */
/* Layout checks                                                           */
/* ---------------------------------------------------------------------- */

/* C11 and C++ check with their own static assertion.  An older C compiler
 * (MSVC's C mode without /std:c11 has no _Static_assert) gets an array
 * type whose size is negative when the condition fails. */
#ifdef __cplusplus
#define KELVARO_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KELVARO_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else
#define KELVARO_ASSERT_NAME2(line) kelvaro_layout_check_##line
#define KELVARO_ASSERT_NAME(line) KELVARO_ASSERT_NAME2(line)
#define KELVARO_STATIC_ASSERT(cond, msg) typedef char KELVARO_ASSERT_NAME(__LINE__)[(cond) ? 1 : -1]
#endif

#define KELVARO_SLOT(k) ((k) * sizeof(void*))

KELVARO_STATIC_ASSERT(sizeof(DateTime) == 12, "DateTime is 12 bytes on every ABI");
KELVARO_STATIC_ASSERT(offsetof(DateTime, status) == 8, "DateTime status follows the date");
KELVARO_STATIC_ASSERT(sizeof(HostString) == sizeof(void*), "HostString is one word");

KELVARO_STATIC_ASSERT(offsetof(HostContext, hostHandle) == KELVARO_SLOT(0), "hostHandle");
KELVARO_STATIC_ASSERT(offsetof(HostContext, GetUserName) == KELVARO_SLOT(3), "GetUserName");
KELVARO_STATIC_ASSERT(offsetof(HostContext, GetPassword) == KELVARO_SLOT(4), "GetPassword");
KELVARO_STATIC_ASSERT(offsetof(HostContext, GetGuestRecord) == KELVARO_SLOT(5), "GetGuestRecord");
KELVARO_STATIC_ASSERT(offsetof(HostContext, FetchRequest) == KELVARO_SLOT(11), "FetchRequest");
KELVARO_STATIC_ASSERT(offsetof(HostContext, FinishRequest) == KELVARO_SLOT(13), "FinishRequest");
KELVARO_STATIC_ASSERT(offsetof(HostContext, ReportRequestError) == KELVARO_SLOT(14), "ReportRequestError");
KELVARO_STATIC_ASSERT(offsetof(HostContext, ReadByte) == KELVARO_SLOT(16), "ReadByte");
KELVARO_STATIC_ASSERT(offsetof(HostContext, SendData) == KELVARO_SLOT(17), "SendData");
KELVARO_STATIC_ASSERT(offsetof(HostContext, StopRequested) == KELVARO_SLOT(18), "StopRequested");
KELVARO_STATIC_ASSERT(offsetof(HostContext, PostCallRecord) == KELVARO_SLOT(20), "PostCallRecord");
KELVARO_STATIC_ASSERT(offsetof(HostContext, PostRoomStatus) == KELVARO_SLOT(21), "PostRoomStatus");
KELVARO_STATIC_ASSERT(offsetof(HostContext, PostWakeUpStatus) == KELVARO_SLOT(22), "PostWakeUpStatus");
KELVARO_STATIC_ASSERT(offsetof(HostContext, LogEvent) == KELVARO_SLOT(27), "LogEvent");
KELVARO_STATIC_ASSERT(offsetof(HostContext, SetLinkState) == KELVARO_SLOT(28), "SetLinkState");
KELVARO_STATIC_ASSERT(offsetof(HostContext, PollLink) == KELVARO_SLOT(29), "PollLink");
KELVARO_STATIC_ASSERT(offsetof(HostContext, CloseLink) == KELVARO_SLOT(30), "CloseLink");
KELVARO_STATIC_ASSERT(offsetof(HostContext, interfaceName) == KELVARO_SLOT(38), "interfaceName");
KELVARO_STATIC_ASSERT(offsetof(HostContext, interfaceNumber) == KELVARO_SLOT(40), "interfaceNumber");
KELVARO_STATIC_ASSERT(sizeof(HostContext) == KELVARO_SLOT(41), "HostContext is 41 words");

#if UINTPTR_MAX == 0xFFFFFFFFu
/* ILP32: the classic byte offsets, exactly. */
KELVARO_STATIC_ASSERT(offsetof(HostContext, GetUserName) == 12, "ILP32 offset 12");
KELVARO_STATIC_ASSERT(offsetof(HostContext, LogEvent) == 108, "ILP32 offset 108");
KELVARO_STATIC_ASSERT(offsetof(HostContext, interfaceName) == 152, "ILP32 offset 152");
KELVARO_STATIC_ASSERT(offsetof(HostContext, interfaceNumber) == 160, "ILP32 offset 160");
KELVARO_STATIC_ASSERT(sizeof(HostRequest) == 92, "ILP32 HostRequest is 92 bytes");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, code) == 8, "request code at 8");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, room) == 12, "room at 12");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, hostString28) == 28, "host string at 28");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, wakeUpDate) == 36, "wake-up date at 36");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, wakeUpTime) == 48, "wake-up time at 48");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, fetchedAt) == 68, "fetch time at 68");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, hostString84) == 84, "host string at 84");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, hostInt88) == 88, "host int at 88");
KELVARO_STATIC_ASSERT(sizeof(GuestRecord) == 56, "ILP32 GuestRecord is 56 bytes");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, firstName) == 12, "first name at 12");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, secondName) == 16, "second name at 16");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, hostDate32) == 32, "host date at 32");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, hostDate44) == 44, "host date at 44");
#elif UINTPTR_MAX == 0xFFFFFFFFFFFFFFFFu
/* LP64: natural layout of the same members. */
KELVARO_STATIC_ASSERT(offsetof(HostContext, interfaceNumber) == 320, "LP64 offset 320");
KELVARO_STATIC_ASSERT(sizeof(HostRequest) == 120, "LP64 HostRequest is 120 bytes");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, code) == 8, "LP64 request code at 8");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, room) == 16, "LP64 room at 16");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, wakeUpDate) == 56, "LP64 wake-up date at 56");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, wakeUpTime) == 68, "LP64 wake-up time at 68");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, fetchedAt) == 88, "LP64 fetch time at 88");
KELVARO_STATIC_ASSERT(offsetof(HostRequest, hostInt88) == 112, "LP64 host int");
KELVARO_STATIC_ASSERT(sizeof(GuestRecord) == 88, "LP64 GuestRecord is 88 bytes");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, firstName) == 24, "LP64 first name at 24");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, secondName) == 32, "LP64 second name at 32");
KELVARO_STATIC_ASSERT(offsetof(GuestRecord, hostDate32) == 64, "LP64 host date");
#endif

#undef KELVARO_SLOT

#ifdef __cplusplus
}
#endif

#endif /* KELVARO_KELVARO_H */
