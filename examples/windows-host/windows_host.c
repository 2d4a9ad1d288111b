/* windows_host.c -- an example Windows front-office host for KelvaroXml.
 *
 *   windows_host [--log FILE] [--records FILE] [--name NAME] [--number N]
 *                [--locale NAME] [--end-wait SECONDS] HOST PORT
 *
 * Connects to the exchange over TCP (Winsock), loads KelvaroXml.dll from the
 * folder of this .exe with LoadLibraryA, finds Run with GetProcAddress and
 * runs it on a thread of its own (CreateThread).  Front-office commands come
 * on standard input as UTF-8, one a line:
 *
 *   checkin ROOM [FIRST [SECOND]]      checkout ROOM
 *   enable ROOM                        disable ROOM
 *   wakeup ROOM YYYY-MM-DD HH:MM       cancel-wakeup ROOM [YYYY-MM-DD HH:MM]
 *
 * A line it cannot take is refused on standard error with what is wrong
 * ("windows_host: refused: REASON: LINE"); nothing of it reaches the exchange.
 *
 * At the end of the input it waits until every command has been dealt with,
 * then stops the driver.  While the link is down it tries to connect once a
 * second, and says so on standard error once per run of failed attempts;
 * at the end of the input a link that is down gets --end-wait seconds (10
 * unless given) to come back.  Then the host stops, and each request still
 * queued is reported not sent (a request record with outcome
 * "not-sent-at-stop", a line in the event log and one on standard error):
 * this host keeps no store, so it is lost unless the front office enters it
 * again.  Ctrl+C or Ctrl+Break stops the driver at once.  The exit status
 * is 0 when every request was dealt with, 1 when a record could not be
 * written or a request was not sent, 2 for bad arguments.
 *
 * What the driver reports goes to the event log as UTF-8 lines
 * "YYYY-MM-DD HH:MM:SS text" and to the records as one JSON object a line
 * (types request, request-error, call, room-status, wakeup-status), both on
 * standard output unless files are named.  The records have kelvaro-host's
 * fields, numbers and texts; a call has no "duplicate" mark, as with
 * kelvaro-host --no-store, since without a store there is nothing to tell a
 * call seen before from a new one.  The driver itself writes its trace
 * beside this .exe: YYYYMMDD-NAME-NUMBER.trace (NAME windows-host, NUMBER 1
 * unless given).  --locale sets the numeric locale (setlocale(LC_NUMERIC)),
 * e.g. Croatian_Croatia.1250: built with mingw this host shares msvcrt.dll
 * with the driver, whose call line then shows the charge with a comma.
 *
 * Every callback is declared KELVARO_CALL, the convention the driver calls
 * with (__cdecl on 32-bit Windows), whatever the compiler's default is.
 *
 * Plain C11 with the Windows API only, for MSVC or mingw-w64 (the compiler
 * of the driver's bitness: i686-w64-mingw32-gcc for 32-bit, as below
 * x86_64-w64-mingw32-gcc for 64-bit):
 *   cl /std:c11 /W4 windows_host.c /I include lib\KelvaroClassLib.lib ws2_32.lib oleaut32.lib
 *   x86_64-w64-mingw32-gcc -std=c11 -Wall -Wextra windows_host.c -Iinclude -Llib -lKelvaroClassLib -lws2_32 -loleaut32
 */
#define WIN32_LEAN_AND_MEAN
#define _CRT_SECURE_NO_WARNINGS /* MSVC: strcpy, sscanf and fopen are used with their bounds checked */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <oleauto.h>

#include <locale.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelvaro/kelvaro.h"

/* ---- text: the driver speaks cp1250, this host's files are UTF-8 -------- */

/* A copy of text converted from one code page to another (malloc'd; the
 * caller frees it).  Bytes a code page cannot show come out as its default
 * character rather than being dropped. */
static char* Convert(const char* text, UINT from, UINT to) {
  char* out = NULL;
  int wide = MultiByteToWideChar(from, 0, text, -1, NULL, 0);
  WCHAR* units = wide > 0 ? (WCHAR*)malloc((size_t)wide * sizeof *units) : NULL;
  if (units != NULL && MultiByteToWideChar(from, 0, text, -1, units, wide) == wide) {
    int size = WideCharToMultiByte(to, 0, units, -1, NULL, 0, NULL, NULL);
    out = size > 0 ? (char*)malloc((size_t)size) : NULL;
    if (out != NULL) WideCharToMultiByte(to, 0, units, -1, out, size, NULL, NULL);
  }
  free(units);
  if (out == NULL) { /* no conversion possible: keep the bytes as they are */
    size_t n = strlen(text) + 1;
    out = (char*)malloc(n);
    if (out != NULL) memcpy(out, text, n);
  }
  return out;
}

/* A growing byte buffer, for building one output line before writing it. */
typedef struct Buffer {
  char* data;
  size_t length, capacity;
} Buffer;

static void Append(Buffer* b, const char* bytes, size_t n) {
  if (b->length + n + 1 > b->capacity) {
    size_t capacity = (b->length + n + 1) * 2;
    char* grown = (char*)realloc(b->data, capacity);
    if (grown == NULL) return; /* out of memory: the line comes out short */
    b->data = grown;
    b->capacity = capacity;
  }
  memcpy(b->data + b->length, bytes, n);
  b->length += n;
  b->data[b->length] = '\0';
}

static void AppendText(Buffer* b, const char* text) { Append(b, text, strlen(text)); }

/* ---- dates: DateTime holds an OLE automation date, Windows' own ------- */

/* "YYYY-MM-DDTHH:MM:SS" (separator 'T') or "YYYY-MM-DD HH:MM:SS" (' ') for a
 * valid date; an empty text for an invalid one or one out of range. */
static void DateText(const DateTime* value, char separator, char* text, size_t size) {
  SYSTEMTIME t;
  text[0] = '\0';
  if (value == NULL || value->status != DateTimeValid) return;
  /* VariantTimeToSystemTime rounds to the second, as the driver does. */
  if (!VariantTimeToSystemTime(value->date, &t)) return;
  snprintf(text, size, "%04d-%02d-%02d%c%02d:%02d:%02d", t.wYear, t.wMonth, t.wDay, separator, t.wHour,
           t.wMinute, t.wSecond);
}

static int IsLeap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

/* The wake-up moment of a command: "YYYY-MM-DD" and "HH:MM".  Returns NULL
 * and sets *moment (status valid) when both name a real date and time, or
 * what is wrong with them. */
static const char* ParseMoment(const char* date, const char* time, DateTime* moment) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year, month, day, hour, minute;
  char tail;
  SYSTEMTIME t;
  double value;
  if (strlen(date) != 10 || sscanf(date, "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3)
    return "the date is not YYYY-MM-DD";
  if (strlen(time) != 5 || sscanf(time, "%2d:%2d%c", &hour, &minute, &tail) != 2) return "the time is not HH:MM";
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > days[month - 1] + (month == 2 && IsLeap(year)) || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return "no such date and time";
  memset(&t, 0, sizeof t);
  t.wYear = (WORD)year;
  t.wMonth = (WORD)month;
  t.wDay = (WORD)day;
  t.wHour = (WORD)hour;
  t.wMinute = (WORD)minute;
  if (!SystemTimeToVariantTime(&t, &value)) return "no such date and time";
  moment->date = value;
  moment->status = DateTimeValid;
  return NULL;
}

/* ---- the event log and the records -------------------------------------- */

/* Both are written on the driver's thread, and once it has ended by
 * ReportUnsent. */
static FILE* eventLog;    /* UTF-8 lines */
static FILE* recordFile;  /* JSON lines */
static int recordsLost;   /* a record could not be written: the exit status says so */

static void WriteEvent(const DateTime* when, const char* cp1250Text) {
  char moment[32];
  char* text = Convert(cp1250Text, 1250, CP_UTF8);
  Buffer line = {NULL, 0, 0};
  const char* c;
  DateText(when, ' ', moment, sizeof moment);
  AppendText(&line, moment[0] != '\0' ? moment : "(invalid date)");
  AppendText(&line, " ");
  /* One event, one line: trailing line ends go, inner ones are shown. */
  for (c = text != NULL ? text : ""; *c != '\0'; ++c) {
    if ((*c == '\n' || *c == '\r') && strspn(c, "\r\n") == strlen(c)) break;
    if (*c == '\n') AppendText(&line, "\\n");
    else if (*c == '\r') AppendText(&line, "\\r");
    else Append(&line, c, 1);
  }
  AppendText(&line, "\n");
  if (line.data != NULL) fputs(line.data, eventLog);
  fflush(eventLog);
  free(line.data);
  free(text);
}

/* An event of the host's own, "host: " and text (cp1250), stamped now. */
static void WriteHostEvent(const char* text) {
  DateTime now = {0.0, DateTimeInvalid};
  SYSTEMTIME t;
  char line[160];
  GetLocalTime(&t);
  t.wMilliseconds = 0;
  if (SystemTimeToVariantTime(&t, &now.date)) now.status = DateTimeValid;
  snprintf(line, sizeof line, "host: %s", text);
  WriteEvent(&now, line);
}

/* JSON: "key":"value" with the value converted from cp1250. */
static void JsonString(Buffer* b, const char* key, const char* cp1250Value) {
  char* value = Convert(cp1250Value != NULL ? cp1250Value : "", 1250, CP_UTF8);
  const unsigned char* c;
  AppendText(b, b->length > 1 ? ",\"" : "\"");
  AppendText(b, key);
  AppendText(b, "\":\"");
  for (c = (const unsigned char*)(value != NULL ? value : ""); *c != '\0'; ++c) {
    char escape[8];
    if (*c == '"' || *c == '\\') {
      escape[0] = '\\';
      escape[1] = (char)*c;
      Append(b, escape, 2);
    } else if (*c == '\n' || *c == '\r' || *c == '\t') { /* the short escapes, as kelvaro-host writes them */
      AppendText(b, *c == '\n' ? "\\n" : *c == '\r' ? "\\r" : "\\t");
    } else if (*c < 0x20 || *c == 0x7F) {
      snprintf(escape, sizeof escape, "\\u%04x", *c);
      AppendText(b, escape);
    } else {
      Append(b, (const char*)c, 1);
    }
  }
  AppendText(b, "\"");
  free(value);
}

/* JSON: "key":number, or "key":null when text is empty. */
static void JsonRaw(Buffer* b, const char* key, const char* text) {
  AppendText(b, b->length > 1 ? ",\"" : "\"");
  AppendText(b, key);
  AppendText(b, "\":");
  AppendText(b, text[0] != '\0' ? text : "null");
}

/* Whether the decimal digits[0..count) times ten to the power exponent -
 * (count - 1) (digits[0] in the place of 10^exponent) reads back as value.
 * It is written as a whole mantissa and an exponent, "48e-1", so that strtod
 * reads it the same in every locale: there is no radix to get wrong. */
static int ReadsBack(const char* digits, int count, int exponent, double value) {
  char text[48];
  snprintf(text, sizeof text, "%.*se%d", count, digits, exponent - (count - 1));
  return strtod(text, NULL) == value;
}

/* Adds step (1 or -1) to the last of digits[0..count), carrying; 0 when the
 * result would need another digit in front (9.99 up to 10.00: a shorter
 * text, 1e1, reads back then and was already tried), the digits then being
 * of no use. */
static int Nudge(char* digits, int count, int step) {
  int i;
  for (i = count - 1; i >= 0; --i) {
    if (step > 0 ? digits[i] != '9' : digits[i] != '0') {
      digits[i] = (char)(digits[i] + step);
      return 1;
    }
    digits[i] = step > 0 ? '0' : '9';
  }
  return 0;
}

/* The shortest decimal text that reads back as the same double, laid out as
 * the Linux host writes it (C++'s std::to_chars): plain digits, or the
 * exponent form when that is shorter ("4.8", "100", "1e-05", "1e+22").
 * "%.17g" would write 4.8 as 4.7999999999999998: the same double, but not
 * what the exchange sent.  For 1, 2, ... 17 significant digits, the digits
 * "%.*e" rounds to are taken when they read back, else the neighbour on the
 * value's other side (at a power of two the gap below a double is half the
 * gap above, and the rounded digits may fall outside it).  The text is laid
 * out by hand with a point, whatever the locale's radix: JSON wants a point.
 * Finite values only; the caller writes null for the others. */
static void NumberText(double value, char* out, size_t size) {
  char scientific[48], digits[24], neighbour[24], tail[16];
  const char* c;
  int precision, count = 0, exponent = 0, found = 0, step, fixedLength, scientificLength;
  for (precision = 0; precision < 17 && !found; ++precision) {
    snprintf(scientific, sizeof scientific, "%.*e", precision, value);
    /* "[-]D[<radix>DDD]e(+|-)XX": the digits, whatever the radix, then the exponent. */
    for (count = 0, c = scientific; *c != '\0' && *c != 'e' && *c != 'E'; ++c)
      if (*c >= '0' && *c <= '9' && count < (int)sizeof digits - 1) digits[count++] = *c;
    exponent = *c != '\0' ? atoi(c + 1) : 0;
    found = ReadsBack(digits, count, exponent, fabs(value));
    for (step = 1; !found && step >= -1; step -= 2) {
      memcpy(neighbour, digits, (size_t)count);
      if (Nudge(neighbour, count, step) && ReadsBack(neighbour, count, exponent, fabs(value))) {
        memcpy(digits, neighbour, (size_t)count);
        found = 1;
      }
    }
  }
  if (digits[0] == '0' && count > 1) { /* 1.00 down to 0.99: 9.9 of the place below */
    memmove(digits, digits + 1, (size_t)--count);
    --exponent;
  }
  while (count > 1 && digits[count - 1] == '0') --count; /* 1.50e+00 is 1.5 */
  digits[count] = '\0';
  /* The lengths without the sign: "D.DDDe+XX" against "DDD00", "DD.DD" or "0.00DDD". */
  scientificLength = count + (count > 1) + 2 + (abs(exponent) >= 100 ? 3 : 2);
  fixedLength = exponent >= count - 1 ? exponent + 1 : exponent >= 0 ? count + 1 : count + 1 - exponent;
  if (fixedLength <= scientificLength && exponent >= count - 1) {
    /* A whole number (48, 100, 1e15): its exact digits, as printf writes
     * them, which past 2^53 are not the shortest digits and zeros. */
    snprintf(out, size, "%.0f", value);
  } else if (fixedLength <= scientificLength && exponent >= 0) { /* 12.5 */
    snprintf(out, size, "%s%.*s.%s", signbit(value) ? "-" : "", exponent + 1, digits, digits + exponent + 1);
  } else if (fixedLength <= scientificLength) { /* 0.05 */
    snprintf(out, size, "%s0.%.*s%s", signbit(value) ? "-" : "", -exponent - 1, "0000000", digits); /* at most 5 zeros */
  } else { /* 1e-05, 1.25e+20 */
    snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', abs(exponent));
    snprintf(out, size, "%s%c%s%s%s", signbit(value) ? "-" : "", digits[0], count > 1 ? "." : "", digits + 1, tail);
  }
}

static void JsonInteger(Buffer* b, const char* key, int value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  JsonRaw(b, key, text);
}

/* JSON: a moment as "key":"YYYY-MM-DDTHH:MM:SS" or null, and its status. */
static void JsonMoment(Buffer* b, const char* key, const char* statusKey, const DateTime* value) {
  char text[32], quoted[40];
  DateText(value, 'T', text, sizeof text);
  snprintf(quoted, sizeof quoted, "\"%s\"", text);
  JsonRaw(b, key, text[0] != '\0' ? quoted : "");
  JsonString(b, statusKey, text[0] != '\0' ? "valid" : "invalid");
}

static void WriteRecord(Buffer* record) {
  AppendText(record, "}\n");
  if (record->data == NULL || fputs(record->data, recordFile) < 0 || fflush(recordFile) != 0) recordsLost = 1;
  free(record->data);
}

/* ---- the link: a TCP client that reconnects when the driver asks -------- */

static struct sockaddr_in exchange;
static char exchangeName[80];      /* "HOST:PORT" as given, for messages */
static SOCKET linkSocket = INVALID_SOCKET;
static int linkFailed = 0;         /* ReadByte or SendData saw the link die */
static volatile LONG linkUp = 0;   /* a connection stands; main reads it at the end of the input */
static int failedAttempts = 0;     /* attempts failed since the link was last up (driver's thread) */
static volatile LONG stopRequested = 0;
static HANDLE stopEvent;           /* set with stopRequested: cuts the link's waits short */

enum {
  kRetryMs = 1000,        /* between two failed attempts */
  kConnectLimitMs = 5000  /* an attempt that neither succeeds nor fails within this has failed */
};

static int Stopping(void) { return InterlockedCompareExchange(&stopRequested, 0, 0) != 0; }

static void RequestStop(void) {
  InterlockedExchange(&stopRequested, 1);
  SetEvent(stopEvent);
}

static void SetLinkUp(int up) { InterlockedExchange(&linkUp, up); }

static void LinkDied(void) {
  linkFailed = 1;
  SetLinkUp(0);
}

/* Why a connection attempt failed, for a person: the common Winsock
 * errors by name, the others by number. */
static const char* AttemptError(int error, char* text, size_t size) {
  static const struct {
    int error;
    const char* text;
  } known[] = {{WSAECONNREFUSED, "connection refused"}, {WSAETIMEDOUT, "no answer"},
               {WSAEHOSTUNREACH, "host unreachable"},   {WSAENETUNREACH, "network unreachable"},
               {WSAENETDOWN, "network down"},           {WSAEADDRNOTAVAIL, "address not available"}};
  size_t i;
  for (i = 0; i < sizeof known / sizeof known[0]; ++i)
    if (known[i].error == error) {
      snprintf(text, size, "%s, Winsock error %d", known[i].text, error);
      return text;
    }
  snprintf(text, size, "Winsock error %d", error);
  return text;
}

/* One attempt to connect to the exchange, without blocking: it is given
 * kConnectLimitMs (a blocking connect to a silent address lasts some 20 s)
 * and ends at once on a stop.  Returns the connected socket, in blocking
 * mode again, or INVALID_SOCKET with *error set (0 when a stop ended it). */
static SOCKET Connect(int* error) {
  u_long nonBlocking = 1, blocking = 0;
  DWORD started = GetTickCount();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  *error = 0;
  if (s == INVALID_SOCKET) {
    *error = WSAGetLastError();
    return s;
  }
  if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0 ||
      (connect(s, (struct sockaddr*)&exchange, sizeof exchange) != 0 && WSAGetLastError() != WSAEWOULDBLOCK)) {
    *error = WSAGetLastError();
    closesocket(s);
    return INVALID_SOCKET;
  }
  for (;;) { /* Winsock shows a connection as writable, a failed attempt in the exception set */
    fd_set writable, failed;
    struct timeval slice = {0, 100000};
    int ready, soError = 0, length = (int)sizeof soError;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    ready = select(0, NULL, &writable, &failed, &slice);
    if (ready != 0) {
      if (ready < 0) soError = WSAGetLastError();
      else if (getsockopt(s, SOL_SOCKET, SO_ERROR, (char*)&soError, &length) != 0) soError = WSAGetLastError();
      else if (soError == 0 && !FD_ISSET(s, &writable)) soError = WSAECONNREFUSED;
      if (soError == 0 && ioctlsocket(s, FIONBIO, &blocking) == 0) return s;
      *error = soError != 0 ? soError : WSAGetLastError();
      break;
    }
    if (Stopping()) break;
    if (GetTickCount() - started >= kConnectLimitMs) {
      *error = WSAETIMEDOUT;
      break;
    }
  }
  closesocket(s);
  return INVALID_SOCKET;
}

static int KELVARO_CALL ReadByte(void* host, unsigned char* out) {
  fd_set readable;
  struct timeval wait = {0, 20000}; /* no byte within 20 ms: "no byte now"; this paces the driver */
  (void)host;
  if (linkSocket == INVALID_SOCKET || linkFailed) {
    Sleep(20); /* an acknowledgement wait may keep reading a dead link: do not spin */
    return -99;
  }
  FD_ZERO(&readable);
  FD_SET(linkSocket, &readable);
  if (select(0, &readable, NULL, NULL, &wait) <= 0) return 1; /* (Winsock ignores the first argument) */
  if (recv(linkSocket, (char*)out, 1, 0) == 1) return 0;
  LinkDied(); /* 0 = the exchange closed, SOCKET_ERROR = the link broke */
  return -99;
}

static int KELVARO_CALL SendData(void* host, const char* bytes, int length) {
  (void)host;
  if (linkSocket == INVALID_SOCKET || linkFailed) return -99;
  while (length > 0) { /* Winsock raises no SIGPIPE: a dead peer is just an error here */
    int n = send(linkSocket, bytes, length, 0);
    if (n <= 0) {
      LinkDied();
      return -99;
    }
    bytes += n;
    length -= n;
  }
  return 0;
}

static int KELVARO_CALL PollLink(void* host) {
  SOCKET s;
  int error;
  char why[64];
  (void)host;
  if (linkSocket != INVALID_SOCKET && !linkFailed) return 0; /* up, unchanged */
  if (linkSocket != INVALID_SOCKET) { /* it failed since the last poll */
    closesocket(linkSocket);
    linkSocket = INVALID_SOCKET;
    linkFailed = 0;
    SetLinkUp(0);
    return -1;
  }
  if (Stopping()) return -1;
  s = Connect(&error);
  if (s != INVALID_SOCKET) {
    if (failedAttempts > 0) {
      fprintf(stderr, "windows_host: connected to the exchange at %s after %d failed attempts\n", exchangeName,
              failedAttempts);
      fflush(stderr);
    }
    failedAttempts = 0;
    linkSocket = s;
    SetLinkUp(1);
    return 1; /* (re)established */
  }
  if (error == 0) return -1; /* a stop cut the attempt short */
  /* The driver says the link is down once; this says, once for each run of
   * failed attempts, where the host is trying to connect and why it cannot. */
  if (failedAttempts++ == 0) {
    fprintf(stderr, "windows_host: trying to connect to the exchange at %s, once a second until it answers (%s)\n",
            exchangeName, AttemptError(error, why, sizeof why));
    fflush(stderr);
  }
  WaitForSingleObject(stopEvent, kRetryMs); /* the driver idles meanwhile; a stop ends the wait */
  return -1;
}

static int KELVARO_CALL CloseLink(void* host) {
  (void)host;
  if (linkSocket != INVALID_SOCKET) closesocket(linkSocket);
  linkSocket = INVALID_SOCKET;
  linkFailed = 0;
  SetLinkUp(0);
  return 0;
}

/* ---- the front-office queue, filled by main, emptied by the driver ------ */

typedef struct Request {
  int id;
  char command[16], code[3], room[17], first[65], second[65]; /* texts in cp1250 */
  DateTime wakeUp;
} Request;
enum { kQueueSize = 64 };
static Request queue[kQueueSize];
static int queueHead = 0, queueCount = 0, inFlight = 0;
static CRITICAL_SECTION queueLock;

/* Set on the driver's thread between FetchRequest and FinishRequest. */
static Request current;
static const char* outcome;  /* "confirmed", "refused", "not-sent" or "unconfirmed" */
static char outcomeError[256];

/* The guests checked in, by room, so that a check-out names its guest too.
 * Touched on the driver's thread only. */
typedef struct Guest {
  char room[17], first[65], second[65];
} Guest;
enum { kGuests = 256 };
static Guest guests[kGuests];
static int guestCount = 0;

static Guest* FindGuest(const char* room) {
  int i;
  for (i = 0; i < guestCount; ++i)
    if (strcmp(guests[i].room, room) == 0) return &guests[i];
  return NULL;
}

static void CheckIn(const Request* r) {
  Guest* g = FindGuest(r->room);
  if (g == NULL && guestCount < kGuests) g = &guests[guestCount++];
  if (g == NULL) return; /* a full house: the check-out will name nobody */
  strcpy(g->room, r->room);
  strcpy(g->first, r->first);
  strcpy(g->second, r->second);
}

static void CheckOut(const Request* r) {
  Guest* g = FindGuest(r->room);
  if (g != NULL) *g = guests[--guestCount];
}

static int KELVARO_CALL FetchRequest(void* host, HostRequest* request) {
  int delivered;
  (void)host;
  EnterCriticalSection(&queueLock);
  delivered = queueCount > 0;
  if (delivered) {
    current = queue[queueHead];
    queueHead = (queueHead + 1) % kQueueSize;
    --queueCount;
    inFlight = 1;
  }
  LeaveCriticalSection(&queueLock);
  if (!delivered) return 1; /* nothing pending */
  request->hostInt0 = current.id; /* the host's own field: an id */
  HostStringAssign(&request->code, current.code);
  HostStringAssign(&request->room, current.room);
  /* The driver takes the day from one and the time of day from the other. */
  request->wakeUpDate = current.wakeUp;
  request->wakeUpTime = current.wakeUp;
  if (strcmp(current.code, "76") == 0) CheckIn(&current);
  outcome = "unconfirmed";
  outcomeError[0] = '\0';
  return 0; /* the driver releases the strings */
}

/* The record of a request's end: what was asked (code and room as the
 * driver hands them back, or the queue's own), how it ended, and the
 * exchange's error when it refused. */
static void WriteRequestRecord(const Request* r, const char* code, const char* room, const char* how,
                               const char* error) {
  Buffer record = {NULL, 0, 0};
  char moment[32];
  AppendText(&record, "{");
  JsonString(&record, "type", "request");
  JsonInteger(&record, "id", r->id);
  JsonString(&record, "command", r->command);
  JsonString(&record, "code", code);
  JsonString(&record, "room", room);
  DateText(&r->wakeUp, 'T', moment, sizeof moment);
  if (moment[0] != '\0') JsonString(&record, "wakeUp", moment);
  JsonString(&record, "outcome", how);
  if (error[0] != '\0') JsonString(&record, "error", error);
  WriteRecord(&record);
}

static int KELVARO_CALL FinishRequest(void* host, HostRequest* request) {
  (void)host;
  current.id = (int)request->hostInt0;
  WriteRequestRecord(&current, request->code.text, request->room.text, outcome, outcomeError);
  if (strcmp(current.code, "77") == 0) CheckOut(&current);
  EnterCriticalSection(&queueLock);
  inFlight = 0;
  LeaveCriticalSection(&queueLock);
  return 0;
}

static int KELVARO_CALL ReportRequestError(void* host, const char* code, HostRequest* request) {
  Buffer record = {NULL, 0, 0};
  (void)host;
  AppendText(&record, "{");
  JsonString(&record, "type", "request-error");
  JsonString(&record, "code", code);
  JsonInteger(&record, "id", (int)request->hostInt0);
  JsonString(&record, "requestCode", request->code.text);
  JsonString(&record, "room", request->room.text);
  WriteRecord(&record);
  return 0;
}

/* The requests still queued once the driver has stopped: the exchange
 * never saw them, and without a store there is no next start to send them
 * from.  Each is reported not sent, in the records (outcome
 * "not-sent-at-stop", as kelvaro-host's store calls a request it stopped
 * before sending), in the event log and on standard error, so the front
 * office knows to enter it again.  Runs once, after Run has returned, on
 * whichever thread gets there first.  Returns how many there were. */
static int ReportUnsent(void) {
  static volatile LONG reported = 0;
  int count = 0;
  if (InterlockedExchange(&reported, 1) != 0) return 0;
  EnterCriticalSection(&queueLock);
  for (; queueCount > 0; --queueCount, queueHead = (queueHead + 1) % kQueueSize, ++count) {
    const Request* r = &queue[queueHead];
    char text[96];
    char* room = Convert(r->room, 1250, CP_UTF8);
    WriteRequestRecord(r, r->code, r->room, "not-sent-at-stop", "");
    snprintf(text, sizeof text, "not sent: request %d (%s %s)", r->id, r->command, r->room);
    WriteHostEvent(text);
    fprintf(stderr, "windows_host: not sent: request %d (%s %s)\n", r->id, r->command, room != NULL ? room : "");
    free(room);
  }
  LeaveCriticalSection(&queueLock);
  fflush(stderr);
  return count;
}

static int KELVARO_CALL GetGuestRecord(void* host, HostString room, GuestRecord* out) {
  const Guest* guest = FindGuest(room.text);
  (void)host;
  if (guest != NULL) {
    HostStringAssign(&out->firstName, guest->first);
    HostStringAssign(&out->secondName, guest->second);
  }
  HostStringRelease(&room); /* handed by value: ours to release */
  return 0;
}

/* ---- settings, stop and what the driver reports -------------------------- */

static int CopyCredential(const char* variable, char* buffer, int size) {
  DWORD n = GetEnvironmentVariableA(variable, buffer, (DWORD)size + 1); /* size bytes + NUL */
  if (n == 0 || n > (DWORD)size) buffer[0] = '\0'; /* unset, or too long to be taken whole */
  return 0;
}
static int KELVARO_CALL GetUser(void* host, char* buffer, int size) {
  (void)host;
  return CopyCredential("KELVARO_USER", buffer, size);
}
static int KELVARO_CALL GetPassword(void* host, char* buffer, int size) {
  (void)host;
  return CopyCredential("KELVARO_PASSWORD", buffer, size);
}

static int KELVARO_CALL StopRequested(void* host) {
  (void)host;
  return Stopping();
}

static int KELVARO_CALL LogEvent(void* host, const DateTime* when, const char* text) {
  /* The driver tells the outcome of a check-in, a check-out or an outside
   * line only in its event log: the host reads it there. */
  static const char refused[] = "Primljen je odgovor gre\x9Ake ";
  (void)host;
  WriteEvent(when, text);
  if (strcmp(text, "Primljen je ACK") == 0) {
    outcome = "confirmed";
  } else if (strncmp(text, refused, sizeof refused - 1) == 0) {
    outcome = "refused";
    snprintf(outcomeError, sizeof outcomeError, "%s", text + sizeof refused - 1);
  } else if (strcmp(text, "Neuspjelo slanje paketa") == 0) {
    outcome = "not-sent";
  }
  return 0;
}

static int KELVARO_CALL SetLinkState(void* host, int state) {
  static int shown = -1; /* the driver repeats "up" after a long silence: only changes are news */
  (void)host;
  if (state == shown) return 0;
  shown = state;
  WriteHostEvent(state == 0 ? "driver: link up" : "driver: link down");
  return 0;
}

static int KELVARO_CALL PostCallRecord(void* host, int code, const DateTime* start, const DateTime* start2,
                          const DateTime* duration, const char* room, int impulses, double charge,
                          const char* calledNumber) {
  Buffer record = {NULL, 0, 0};
  char seconds[24] = "", amount[40] = "";
  (void)host, (void)start2;
  AppendText(&record, "{");
  JsonString(&record, "type", "call");
  JsonInteger(&record, "code", code);
  JsonString(&record, "room", room);
  JsonMoment(&record, "start", "startStatus", start);
  if (duration->status == DateTimeValid && isfinite(duration->date) && fabs(duration->date) < 1e6) /* days */
    snprintf(seconds, sizeof seconds, "%lld", llround(duration->date * 86400.0));
  JsonRaw(&record, "duration", seconds);
  JsonString(&record, "calledNumber", calledNumber);
  if (isfinite(charge)) NumberText(charge, amount, sizeof amount);
  JsonRaw(&record, "charge", amount);
  JsonInteger(&record, "impulses", impulses);
  WriteRecord(&record);
  return 0;
}

static int KELVARO_CALL PostRoomStatus(void* host, const char* code, const DateTime* date, const DateTime* time,
                          const char* room, const char* employer, const char* status) {
  Buffer record = {NULL, 0, 0};
  (void)host, (void)time;
  AppendText(&record, "{");
  JsonString(&record, "type", "room-status");
  JsonString(&record, "code", code);
  JsonMoment(&record, "time", "timeStatus", date);
  JsonString(&record, "room", room);
  JsonString(&record, "employer", employer);
  JsonString(&record, "status", status);
  WriteRecord(&record);
  return 0;
}

static int KELVARO_CALL PostWakeUpStatus(void* host, const char* code, const DateTime* now, const DateTime* wakeUp,
                            const char* room, const DateTime* wakeUp2, const char* text) {
  Buffer record = {NULL, 0, 0};
  (void)host, (void)wakeUp2;
  AppendText(&record, "{");
  JsonString(&record, "type", "wakeup-status");
  JsonString(&record, "code", code);
  JsonMoment(&record, "time", "timeStatus", now);
  JsonMoment(&record, "wakeUp", "wakeUpStatus", wakeUp);
  JsonString(&record, "room", room);
  JsonString(&record, "text", text);
  WriteRecord(&record);
  return 0;
}

/* ---- main: load, fill, run ------------------------------------------------ */

static HostContext context; /* zero: every reserved slot stays 0 */
static KelvaroRunFn run;     /* the driver's entry, from GetProcAddress */
static HANDLE driverThread;

static DWORD WINAPI RunDriver(LPVOID unused) {
  (void)unused;
  run(&context); /* returns once StopRequested says so */
  return 0;
}

/* Ctrl+C, Ctrl+Break, closing the console: stop the driver and let it
 * finish its pass (so the trace and the records are whole), then let
 * Windows end the process as it would have. */
static BOOL WINAPI OnConsoleEvent(DWORD event) {
  (void)event;
  RequestStop();
  if (driverThread != NULL && WaitForSingleObject(driverThread, 30000) == WAIT_OBJECT_0) ReportUnsent();
  return FALSE;
}

/* Splits text at blanks, in place, into words; word[] takes the first
 * five.  Returns how many words there are. */
static int SplitWords(char* text, char* word[5]) {
  int n = 0;
  for (;;) {
    size_t length;
    text += strspn(text, " \t");
    if (*text == '\0') return n;
    length = strcspn(text, " \t");
    if (n < 5) word[n] = text;
    ++n;
    text += length;
    if (*text != '\0') *text++ = '\0';
  }
}

/* The limits of a request's texts, in cp1250 characters (one byte each):
 * the sizes of Request's fields. */
enum { kMaxRoom = 16, kMaxName = 64 };

/* Turns one command line into a request.  Returns 0 when it is one, 1 for
 * a blank line, -1 with what is wrong in why when it is neither. */
static int ParseCommand(const char* line, Request* r, char* why, size_t size) {
  static const struct {
    const char *name, *code, *usage;
    int minWords, maxWords, names, moment; /* words counted with the command itself */
  } kinds[] = {{"checkin", "76", "checkin ROOM [FIRST [SECOND]]", 2, 4, 1, 0},
               {"checkout", "77", "checkout ROOM", 2, 2, 0, 0},
               {"enable", "66", "enable ROOM", 2, 2, 0, 0},
               {"disable", "67", "disable ROOM", 2, 2, 0, 0},
               {"wakeup", "64", "wakeup ROOM YYYY-MM-DD HH:MM", 4, 4, 0, 1},
               {"cancel-wakeup", "65", "cancel-wakeup ROOM [YYYY-MM-DD HH:MM]", 2, 4, 0, 1}};
  static const char* const nameFields[] = {"first name", "second name"};
  char* word[5];
  char* text = Convert(line, CP_UTF8, 1250); /* the driver's texts are cp1250 */
  int words = text != NULL ? SplitWords(text, word) : 0;
  int i, k = -1, result = -1;
  const char* wrong = NULL;
  memset(r, 0, sizeof *r);
  r->wakeUp.status = DateTimeInvalid; /* no moment unless the command gives one */
  for (i = 0; i < (int)(sizeof kinds / sizeof kinds[0]) && words > 0; ++i)
    if (strcmp(word[0], kinds[i].name) == 0) k = i;
  if (text == NULL) {
    snprintf(why, size, "out of memory");
  } else if (words == 0) {
    result = 1;
  } else if (k < 0) {
    snprintf(why, size, "no such command (checkin, checkout, enable, disable, wakeup, cancel-wakeup)");
  } else if (words < kinds[k].minWords || words > kinds[k].maxWords || (kinds[k].moment && words == 3)) {
    snprintf(why, size, "usage: %s", kinds[k].usage);
  } else if (strlen(word[1]) > kMaxRoom) {
    snprintf(why, size, "the room has %d characters, at most %d are allowed", (int)strlen(word[1]), kMaxRoom);
  } else {
    result = 0;
    for (i = 2; i < words && kinds[k].names; ++i) /* a name longer than its field: refused, not cut */
      if (strlen(word[i]) > kMaxName) {
        snprintf(why, size, "the %s has %d characters, at most %d are allowed", nameFields[i - 2],
                 (int)strlen(word[i]), kMaxName);
        result = -1;
        break;
      }
    if (result == 0 && kinds[k].moment && words == 4 && (wrong = ParseMoment(word[2], word[3], &r->wakeUp)) != NULL) {
      snprintf(why, size, "%s", wrong);
      result = -1;
    }
  }
  if (result == 0) {
    strcpy(r->command, kinds[k].name);
    strcpy(r->code, kinds[k].code);
    strcpy(r->room, word[1]);
    if (kinds[k].names && words >= 3) strcpy(r->first, word[2]);
    if (kinds[k].names && words == 4) strcpy(r->second, word[3]);
  }
  free(text);
  return result;
}

int main(int argc, char** argv) {
  const char *logPath = NULL, *recordsPath = NULL, *name = "windows-host", *locale = NULL;
  int number = 1, i, nextId = 1, unsent, linkAwaited = 0;
  long port, endWait = 10;
  char* end;
  char path[MAX_PATH + 32], line[512], why[160];
  DWORD awaitedSince = 0;
  DWORD length;
  HMODULE driver;
  WSADATA winsock;

  for (i = 1; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--log") == 0) logPath = argv[i + 1];
    else if (strcmp(argv[i], "--records") == 0) recordsPath = argv[i + 1];
    else if (strcmp(argv[i], "--name") == 0) name = argv[i + 1];
    else if (strcmp(argv[i], "--number") == 0) number = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--locale") == 0) locale = argv[i + 1];
    else if (strcmp(argv[i], "--end-wait") == 0) {
      endWait = strtol(argv[i + 1], &end, 10);
      if (*end != '\0' || end == argv[i + 1] || endWait < 0 || endWait > 86400) {
        fprintf(stderr, "windows_host: --end-wait takes whole seconds, 0 to 86400, not %s\n", argv[i + 1]);
        return 2;
      }
    } else break;
  }
  if (argc - i != 2) {
    fprintf(stderr,
            "usage: %s [--log FILE] [--records FILE] [--name NAME] [--number N] [--locale NAME] [--end-wait SECONDS] "
            "HOST PORT\n",
            argv[0]);
    return 2;
  }
  port = strtol(argv[i + 1], &end, 10);
  exchange.sin_family = AF_INET;
  exchange.sin_port = htons((unsigned short)port);
  if (inet_pton(AF_INET, argv[i], &exchange.sin_addr) != 1 || *end != '\0' || port < 1 || port > 65535) {
    fprintf(stderr, "windows_host: expected an IPv4 address and a port, not %s %s\n", argv[i], argv[i + 1]);
    return 2;
  }
  snprintf(exchangeName, sizeof exchangeName, "%s:%ld", argv[i], port);
  if (locale != NULL && setlocale(LC_NUMERIC, locale) == NULL) {
    fprintf(stderr, "windows_host: no such locale: %s\n", locale);
    return 2;
  }
  eventLog = logPath != NULL ? fopen(logPath, "ab") : stdout;
  recordFile = recordsPath != NULL ? fopen(recordsPath, "ab") : stdout;
  if (eventLog == NULL || recordFile == NULL) {
    fprintf(stderr, "windows_host: cannot open %s\n", eventLog == NULL ? logPath : recordsPath);
    return 1;
  }
  if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) {
    fprintf(stderr, "windows_host: Winsock did not start\n");
    return 1;
  }

  /* The driver by its full path beside this .exe: a bare name would also
   * be looked for in the current folder and along PATH if it were missing
   * here, which lets anyone who can write there plant a DLL. */
  length = GetModuleFileNameA(NULL, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) {
    fprintf(stderr, "windows_host: cannot tell where this program is\n");
    return 1;
  }
  while (length > 0 && path[length - 1] != '\\') --length;
  strcpy(path + length, "KelvaroXml.dll");
  driver = LoadLibraryA(path);
  /* FARPROC's type is not Run's: the cast goes through void (*)(void), the
   * one function type that converts to any other without a warning. */
  run = driver != NULL ? (KelvaroRunFn)(void (*)(void))GetProcAddress(driver, "Run") : NULL;
  if (run == NULL) {
    fprintf(stderr, "windows_host: cannot load %s (error %lu)\n", path, (unsigned long)GetLastError());
    return 1;
  }

  context.hostHandle = NULL; /* one host per process here; a real one passes itself */
  context.GetUserName = GetUser;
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
  context.interfaceName = name; /* trace file YYYYMMDD-NAME-NUMBER.trace beside the .exe */
  context.interfaceNumber = number;

  InitializeCriticalSection(&queueLock);
  stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL); /* manual reset: once set, every wait ends */
  if (stopEvent == NULL) {
    fprintf(stderr, "windows_host: cannot create an event (error %lu)\n", (unsigned long)GetLastError());
    return 1;
  }
  driverThread = CreateThread(NULL, 0, RunDriver, NULL, 0, NULL);
  if (driverThread == NULL) {
    fprintf(stderr, "windows_host: cannot start the driver's thread\n");
    return 1;
  }
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);

  while (!Stopping() && fgets(line, sizeof line, stdin) != NULL) {
    Request r;
    size_t n = strcspn(line, "\r\n");
    if (line[n] == '\0' && !feof(stdin)) { /* longer than the buffer: the rest is no command either */
      int c;
      while ((c = getchar()) != EOF && c != '\n') continue;
      fprintf(stderr, "windows_host: refused: a line of more than %d bytes\n", (int)sizeof line - 2);
      continue;
    }
    line[n] = '\0';
    switch (ParseCommand(line, &r, why, sizeof why)) {
      case 0: break;
      case 1: continue; /* a blank line */
      default:
        fprintf(stderr, "windows_host: refused: %s: %s\n", why, line);
        continue;
    }
    for (;;) { /* a full queue holds the input back rather than lose a request */
      int queued = 0;
      EnterCriticalSection(&queueLock);
      if (queueCount < kQueueSize) {
        r.id = nextId++;
        queue[(queueHead + queueCount++) % kQueueSize] = r;
        queued = 1;
      }
      LeaveCriticalSection(&queueLock);
      if (queued || Stopping()) break;
      Sleep(50);
    }
  }
  /* End of input: the driver carries what is queued while the link is up,
   * and a request under way ends within the driver's own time limit.  With
   * the link down and requests waiting, the link is given endWait seconds to
   * come back; it may never, and the host must not wait for it for ever. */
  for (;;) {
    int waiting, working;
    EnterCriticalSection(&queueLock);
    waiting = queueCount;
    working = inFlight;
    LeaveCriticalSection(&queueLock);
    if ((waiting == 0 && !working) || Stopping()) break;
    if (working || InterlockedCompareExchange(&linkUp, 0, 0) != 0) {
      linkAwaited = 0;
    } else if (!linkAwaited) {
      linkAwaited = 1;
      awaitedSince = GetTickCount();
    } else if (GetTickCount() - awaitedSince >= (DWORD)endWait * 1000) {
      fprintf(stderr, "windows_host: end of input, and the link to the exchange at %s did not come back within %ld s: "
              "stopping\n", exchangeName, endWait);
      fflush(stderr);
      break;
    }
    Sleep(50);
  }
  RequestStop();
  WaitForSingleObject(driverThread, INFINITE);
  CloseHandle(driverThread);
  unsent = ReportUnsent();
  FreeLibrary(driver); /* only after Run has returned */
  CloseLink(NULL);
  WSACleanup();
  DeleteCriticalSection(&queueLock);
  if (logPath != NULL) fclose(eventLog);
  if (recordsPath != NULL && fclose(recordFile) != 0) recordsLost = 1;
  CloseHandle(stopEvent);
  return recordsLost || unsent > 0 ? 1 : 0;
}
