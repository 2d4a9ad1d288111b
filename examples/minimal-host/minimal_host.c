/*
 * minimal_host.c -- the smallest complete front-office host of the
 * KelvaroXml driver, in C, against the installed headers and libraries.
 *
 * What it shows:
 *   - filling a HostContext: the handle, every callback slot, the two
 *     settings, and zero in every reserved slot;
 *   - a link owned by the host: here a pretend one that is up at once and
 *     has one canned frame from the exchange waiting (a call record), after
 *     which it has no more bytes;
 *   - stopping: StopRequested answers nonzero once the driver has done its
 *     work (or after a bounded number of questions, so a fault cannot make
 *     the program spin forever), and Run then returns 0.
 *
 * It exits 0 only if the driver acknowledged the call record on the link
 * and handed the call to PostCallRecord with the values the frame carried.
 *
 * Build with pkg-config (or run make with the Makefile beside this file):
 *   cc -std=c11 -o minimal_host minimal_host.c $(pkg-config --cflags --libs kelvaroxml)
 * or with CMake, using find_package(KelvaroXml): see CMakeLists.txt here.
 *
 * The driver writes its daily trace file (YYYYMMDD-MinimalHost-1.trace)
 * beside this program's executable, so run it from a folder you can write.
 *
 * This host links libKelvaroXml.so directly and calls Run.  A host that
 * wants to choose the module at run time loads it with dlopen and looks up
 * "Run" with dlsym instead (the type is KelvaroRunFn); it still links
 * libKelvaroClassLib.so, which both sides must share.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <kelvaro/kelvaro.h>

/* One frame as the exchange sends it: STX, two header bytes the driver
 * skips, the message text ending in a line feed, ETX.  Sequence 1 is the
 * exchange's own numbering; the driver answers with the same number. */
static const char kInboundFrame[] =
    "\x02" "00"
    "<Msg Command=\"PostCharge\" Sequence=\"1\">"
    "<Data Field=\"Room\" Value=\"101\" Type=\"String\"/>"
    "<Data Field=\"CallingNumber\" Value=\"101\" Type=\"String\"/>"
    "<Data Field=\"CalledNumber\" Value=\"012345678\" Type=\"String\"/>"
    "<Data Field=\"StartDate\" Value=\"14.03.2008\" Type=\"String\"/>"
    "<Data Field=\"StartTime\" Value=\"14.03.2008 09:05:07\" Type=\"String\"/>"
    "<Data Field=\"Duration\" Value=\"75\" Type=\"Numerical\"/>"
    "<Data Field=\"Charge\" Value=\"12.50\" Type=\"Numerical\"/>"
    "<Data Field=\"Impulses\" Value=\"3\" Type=\"Numerical\"/>"
    "</Msg>\n"
    "\x03";

/* StopRequested is asked before the first pass and after every pass (and
 * inside request processing); this many questions is far more than the
 * three or four passes the canned frame needs. */
enum { kMaxStopQuestions = 50 };

/* Everything the host keeps; the driver hands its address back to every
 * callback as hostHandle. */
typedef struct MinimalHost {
  size_t inboundSent;        /* bytes of kInboundFrame handed to ReadByte */
  int linkAnnounced;         /* PollLink has reported the link established */
  int stopQuestions;         /* calls of StopRequested so far */
  int acknowledged;          /* SendData carried the positive acknowledgement */
  int records;               /* calls of PostCallRecord */
  char room[32];             /* the call record, copied: the driver's */
  char calledNumber[32];     /*   pointers are valid during the call only */
  double start;              /* OLE date of the call's start */
  int startStatus;
  double durationDays;
  int impulses;
  double charge;
} MinimalHost;

static MinimalHost* HostOf(void* hostHandle) { return (MinimalHost*)hostHandle; }

/* True when the length bytes at data hold text somewhere.  What SendData
 * gets is not NUL-terminated. */
static int Contains(const char* data, int length, const char* text) {
  size_t n = strlen(text);
  for (int i = 0; i + (int)n <= length; ++i)
    if (memcmp(data + i, text, n) == 0) return 1;
  return 0;
}

/* |a - b| < tolerance, without needing the maths library. */
static int Near(double a, double b, double tolerance) { return a - b < tolerance && b - a < tolerance; }

/* Writes an OLE date (days since 30 December 1899) as dd.mm.yyyy hh:mm:ss. */
static void FormatOleDate(double date, char* out, size_t size) {
  /* 25569 days lie between the OLE epoch and 1 January 1970; the date is
   * rounded to the second (dates after 1970 only, which is all this needs). */
  time_t seconds = (time_t)((date - 25569.0) * 86400.0 + 0.5);
  struct tm* civil = gmtime(&seconds);
  if (civil == NULL || strftime(out, size, "%d.%m.%Y %H:%M:%S", civil) == 0) snprintf(out, size, "?");
}

/* --- Settings --------------------------------------------------------- */

/* The exchange's user name and password: this exchange wants none.  The
 * buffer holds size bytes plus the NUL. */
static int GetUserName(void* hostHandle, char* buffer, int size) {
  (void)hostHandle;
  snprintf(buffer, (size_t)size + 1, "%s", "");
  return 0;
}

static int GetPassword(void* hostHandle, char* buffer, int size) {
  (void)hostHandle;
  snprintf(buffer, (size_t)size + 1, "%s", "");
  return 0;
}

/* --- Front-office requests: this host has none ----------------------- */

/* Never called here (no check-in or check-out is queued), but every slot
 * must be filled.  room arrives by value and is ours to release. */
static int GetGuestRecord(void* hostHandle, HostString room, GuestRecord* out) {
  (void)hostHandle;
  (void)out;
  HostStringRelease(&room);
  return 0;
}

/* Anything but 0 means "no request pending". */
static int FetchRequest(void* hostHandle, HostRequest* request) {
  (void)hostHandle;
  (void)request;
  return 1;
}

static int FinishRequest(void* hostHandle, HostRequest* request) {
  (void)hostHandle;
  (void)request;
  return 0;
}

static int ReportRequestError(void* hostHandle, const char* code, HostRequest* request) {
  (void)hostHandle;
  (void)request;
  printf("request error %s\n", code);
  return 0;
}

/* --- The link --------------------------------------------------------- */

/* First call: 1, the link has just been established (the driver starts a
 * fresh connection).  Afterwards 0: up and unchanged. */
static int PollLink(void* hostHandle) {
  MinimalHost* host = HostOf(hostHandle);
  if (!host->linkAnnounced) {
    host->linkAnnounced = 1;
    return 1;
  }
  return 0;
}

/* One byte of the canned frame per call; then 1, "no byte now".  A real
 * host would wait a few milliseconds for a byte here, which paces the
 * driver, and return -99 when its link failed. */
static int ReadByte(void* hostHandle, unsigned char* out) {
  MinimalHost* host = HostOf(hostHandle);
  if (host->inboundSent + 1 >= sizeof kInboundFrame) return 1; /* the literal's NUL is not sent */
  *out = (unsigned char)kInboundFrame[host->inboundSent++];
  return 0;
}

/* What the driver sends to the exchange: here its acknowledgement of the
 * call record.  0 = sent. */
static int SendData(void* hostHandle, const char* bytes, int length) {
  MinimalHost* host = HostOf(hostHandle);
  printf("sent: %.*s", length, bytes); /* the message ends in a line feed */
  if (Contains(bytes, length, "<Msg Command=\"Acknowledgement\" Sequence=\"1\">") &&
      Contains(bytes, length, "<Data Field=\"Success\" Value=\"TRUE\""))
    host->acknowledged = 1;
  return 0;
}

static int SetLinkState(void* hostHandle, int state) {
  (void)hostHandle;
  printf("link state: %s\n", state == 0 ? "up" : "down");
  return 0;
}

static int CloseLink(void* hostHandle) {
  (void)hostHandle;
  printf("the driver closed the link\n");
  return 0;
}

/* --- Stopping --------------------------------------------------------- */

static int StopRequested(void* hostHandle) {
  MinimalHost* host = HostOf(hostHandle);
  ++host->stopQuestions;
  if (host->acknowledged && host->records > 0) return 1;
  return host->stopQuestions >= kMaxStopQuestions;
}

/* --- What the exchange reports --------------------------------------- */

static int PostCallRecord(void* hostHandle, int code, const DateTime* start, const DateTime* start2,
                          const DateTime* duration, const char* room, int impulses, double charge,
                          const char* calledNumber) {
  MinimalHost* host = HostOf(hostHandle);
  (void)code;   /* always 105 */
  (void)start2; /* a second copy of start */
  ++host->records;
  snprintf(host->room, sizeof host->room, "%s", room);
  snprintf(host->calledNumber, sizeof host->calledNumber, "%s", calledNumber);
  /* DateTime is packed to 12 bytes: read its members by value. */
  host->start = start->date;
  host->startStatus = start->status;
  host->durationDays = duration->date;
  host->impulses = impulses;
  host->charge = charge;
  return 0;
}

static int PostRoomStatus(void* hostHandle, const char* code, const DateTime* date, const DateTime* time,
                          const char* room, const char* employer, const char* status) {
  (void)hostHandle;
  (void)date;
  (void)time;
  printf("room status %s: room %s, employer '%s', status %s\n", code, room, employer, status);
  return 0;
}

static int PostWakeUpStatus(void* hostHandle, const char* code, const DateTime* now, const DateTime* wakeUp,
                            const char* room, const DateTime* wakeUp2, const char* text) {
  (void)hostHandle;
  (void)now;
  (void)wakeUp;
  (void)wakeUp2;
  printf("wake-up status %s: room %s, '%s'\n", code, room, text);
  return 0;
}

/* The front office's event log.  Texts are Croatian in code page 1250. */
static int LogEvent(void* hostHandle, const DateTime* when, const char* text) {
  (void)hostHandle;
  (void)when;
  printf("event: %s\n", text);
  return 0;
}

int main(void) {
  MinimalHost host;
  memset(&host, 0, sizeof host);

  /* Reserved slots must be zero: start from an all-zero record. */
  HostContext context;
  memset(&context, 0, sizeof context);
  context.hostHandle = &host;
  context.GetUserName = GetUserName;
  context.GetPassword = GetPassword;
  context.GetGuestRecord = GetGuestRecord;
  context.FetchRequest = FetchRequest;
  context.FinishRequest = FinishRequest;
  context.ReportRequestError = ReportRequestError;
  context.ReadByte = ReadByte;
  context.SendData = SendData;
  context.StopRequested = StopRequested;
  context.PostCallRecord = PostCallRecord;
  context.PostRoomStatus = PostRoomStatus;
  context.PostWakeUpStatus = PostWakeUpStatus;
  context.LogEvent = LogEvent;
  context.SetLinkState = SetLinkState;
  context.PollLink = PollLink;
  context.CloseLink = CloseLink;
  context.interfaceName = "MinimalHost"; /* with the number, names the trace file */
  context.interfaceNumber = 1;

  /* Runs on this thread until StopRequested answers nonzero. */
  int result = Run(&context);

  char start[32];
  FormatOleDate(host.start, start, sizeof start);
  if (host.records > 0)
    printf("call record: room %s, called %s, start %s (status %d), %.0f s, %d impulses, charge %.2f\n", host.room,
           host.calledNumber, start, host.startStatus, host.durationDays * 86400.0, host.impulses, host.charge);

  int behaved = result == 0 && host.acknowledged && host.records == 1 && strcmp(host.room, "101") == 0 &&
                strcmp(host.calledNumber, "012345678") == 0 && host.startStatus == DateTimeValid &&
                strcmp(start, "14.03.2008 09:05:07") == 0 && Near(host.durationDays * 86400.0, 75.0, 0.01) &&
                host.impulses == 3 && Near(host.charge, 12.5, 1e-9);
  printf("%s\n", behaved ? "ok: the driver acknowledged the call record and posted it"
                         : "FAILED: the driver did not acknowledge and post the call record as sent");
  return behaved ? 0 : 1;
}
