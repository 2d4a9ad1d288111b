/* windows_host.c -- an example Windows front-office host for KelvaroXml.
 *
 *   windows_host [--log FILE] [--records FILE] [--name NAME] [--number N]
 *                [--locale NAME] HOST PORT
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
 * At the end of the input it waits until every command has been dealt with,
 * then stops the driver.  Ctrl+C or Ctrl+Break stops the driver at once.
 *
 * What the driver reports goes to the event log as UTF-8 lines
 * "YYYY-MM-DD HH:MM:SS text" and to the records as one JSON object a line
 * (types request, request-error, call, room-status, wakeup-status), both on
 * standard output unless files are named.  The driver itself writes its trace
 * beside this .exe: YYYYMMDD-NAME-NUMBER.trace (NAME windows-host, NUMBER 1
 * unless given).  --locale sets the numeric locale (setlocale(LC_NUMERIC)),
 * e.g. Croatian_Croatia.1250: built with mingw this host shares msvcrt.dll
 * with the driver, whose call line then shows the charge with a comma.
 *
 * Every callback is declared KELVARO_CALL, the convention the driver calls
 * with (__cdecl on 32-bit Windows), whatever the compiler's default is.
 *
 * Plain C11 with the Windows API only, for MSVC or mingw-w64:
 *   cl /std:c11 /W4 windows_host.c /I include lib\KelvaroClassLib.lib ws2_32.lib oleaut32.lib
 *   gcc -std=c11 -Wall -Wextra windows_host.c -Iinclude -Llib -lKelvaroClassLib -lws2_32 -loleaut32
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

/* The wake-up moment of a command: "YYYY-MM-DD" and "HH:MM".  Returns 0 and
 * sets *moment (status valid) when both name a real date and time, -1 if not. */
static int ParseMoment(const char* date, const char* time, DateTime* moment) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int year, month, day, hour, minute;
  char tail;
  SYSTEMTIME t;
  double value;
  if (strlen(date) != 10 || sscanf(date, "%4d-%2d-%2d%c", &year, &month, &day, &tail) != 3) return -1;
  if (strlen(time) != 5 || sscanf(time, "%2d:%2d%c", &hour, &minute, &tail) != 2) return -1;
  if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > days[month - 1] + (month == 2 && IsLeap(year)) || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return -1;
  memset(&t, 0, sizeof t);
  t.wYear = (WORD)year;
  t.wMonth = (WORD)month;
  t.wDay = (WORD)day;
  t.wHour = (WORD)hour;
  t.wMinute = (WORD)minute;
  if (!SystemTimeToVariantTime(&t, &value)) return -1;
  moment->date = value;
  moment->status = DateTimeValid;
  return 0;
}

/* ---- the event log and the records -------------------------------------- */

static FILE* eventLog;    /* UTF-8 lines; written on the driver's thread only */
static FILE* recordFile;  /* JSON lines; written on the driver's thread only */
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
static SOCKET linkSocket = INVALID_SOCKET;
static int linkFailed = 0; /* ReadByte or SendData saw the link die */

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
  linkFailed = 1; /* 0 = the exchange closed, SOCKET_ERROR = the link broke */
  return -99;
}

static int KELVARO_CALL SendData(void* host, const char* bytes, int length) {
  (void)host;
  if (linkSocket == INVALID_SOCKET || linkFailed) return -99;
  while (length > 0) { /* Winsock raises no SIGPIPE: a dead peer is just an error here */
    int n = send(linkSocket, bytes, length, 0);
    if (n <= 0) {
      linkFailed = 1;
      return -99;
    }
    bytes += n;
    length -= n;
  }
  return 0;
}

static int KELVARO_CALL PollLink(void* host) {
  SOCKET s;
  (void)host;
  if (linkSocket != INVALID_SOCKET && !linkFailed) return 0; /* up, unchanged */
  if (linkSocket != INVALID_SOCKET) { /* it failed since the last poll */
    closesocket(linkSocket);
    linkSocket = INVALID_SOCKET;
    linkFailed = 0;
    return -1;
  }
  s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET && connect(s, (struct sockaddr*)&exchange, sizeof exchange) == 0) {
    linkSocket = s;
    return 1; /* (re)established */
  }
  if (s != INVALID_SOCKET) closesocket(s);
  Sleep(1000); /* retry once a second; the driver idles meanwhile */
  return -1;
}

static int KELVARO_CALL CloseLink(void* host) {
  (void)host;
  if (linkSocket != INVALID_SOCKET) closesocket(linkSocket);
  linkSocket = INVALID_SOCKET;
  linkFailed = 0;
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
static volatile LONG stopRequested = 0;

/* Set on the driver's thread between FetchRequest and FinishRequest. */
static Request current;
static const char* outcome;  /* "confirmed", "refused", "not-sent" or "unconfirmed" */
static char outcomeError[256];

static int Stopping(void) { return InterlockedCompareExchange(&stopRequested, 0, 0) != 0; }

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

static int KELVARO_CALL FinishRequest(void* host, HostRequest* request) {
  Buffer record = {NULL, 0, 0};
  char moment[32];
  (void)host;
  AppendText(&record, "{");
  JsonString(&record, "type", "request");
  JsonInteger(&record, "id", (int)request->hostInt0);
  JsonString(&record, "command", current.command);
  JsonString(&record, "code", request->code.text);
  JsonString(&record, "room", request->room.text);
  DateText(&current.wakeUp, 'T', moment, sizeof moment);
  if (moment[0] != '\0') JsonString(&record, "wakeUp", moment);
  JsonString(&record, "outcome", outcome);
  if (outcomeError[0] != '\0') JsonString(&record, "error", outcomeError);
  WriteRecord(&record);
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
  DateTime now = {0.0, DateTimeInvalid};
  SYSTEMTIME t;
  (void)host;
  if (state == shown) return 0;
  shown = state;
  GetLocalTime(&t);
  t.wMilliseconds = 0;
  if (SystemTimeToVariantTime(&t, &now.date)) now.status = DateTimeValid;
  WriteEvent(&now, state == 0 ? "host: driver: link up" : "host: driver: link down");
  return 0;
}

static int KELVARO_CALL PostCallRecord(void* host, int code, const DateTime* start, const DateTime* start2,
                          const DateTime* duration, const char* room, int impulses, double charge,
                          const char* calledNumber) {
  Buffer record = {NULL, 0, 0};
  char seconds[16] = "", amount[40] = "";
  (void)host, (void)start2;
  AppendText(&record, "{");
  JsonString(&record, "type", "call");
  JsonInteger(&record, "code", code);
  JsonString(&record, "room", room);
  JsonMoment(&record, "start", "startStatus", start);
  if (duration->status == DateTimeValid && fabs(duration->date) < 24000.0) /* days; fits an int of seconds */
    snprintf(seconds, sizeof seconds, "%d", (int)floor(duration->date * 86400.0 + 0.5));
  JsonRaw(&record, "duration", seconds);
  JsonString(&record, "calledNumber", calledNumber);
  if (charge == charge && fabs(charge) < 1e300) {
    /* printf writes the locale's radix; JSON wants a point whatever it is. */
    const char* radix = localeconv()->decimal_point;
    char* c;
    snprintf(amount, sizeof amount, "%.17g", charge);
    if (radix != NULL && radix[0] != '\0' && radix[0] != '.' && (c = strchr(amount, radix[0])) != NULL) *c = '.';
  }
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
  InterlockedExchange(&stopRequested, 1);
  if (driverThread != NULL) WaitForSingleObject(driverThread, 30000);
  return FALSE;
}

/* Splits text at blanks into words of at most 64 bytes.  Returns how many
 * there are, or -1 when there are more than five or one is longer. */
static int SplitWords(const char* text, char word[5][65]) {
  int n = 0;
  for (;;) {
    size_t length;
    text += strspn(text, " \t");
    if (*text == '\0') return n;
    length = strcspn(text, " \t");
    if (n == 5 || length > 64) return -1;
    memcpy(word[n], text, length);
    word[n++][length] = '\0';
    text += length;
  }
}

/* Turns one command line into a request; 0 when it is one, -1 if not. */
static int ParseCommand(const char* line, Request* r) {
  static const struct {
    const char *name, *code;
    int minWords, maxWords, names, moment; /* words counted with the command itself */
  } kinds[] = {{"checkin", "76", 2, 4, 1, 0}, {"checkout", "77", 2, 2, 0, 0},
               {"enable", "66", 2, 2, 0, 0},  {"disable", "67", 2, 2, 0, 0},
               {"wakeup", "64", 4, 4, 0, 1},  {"cancel-wakeup", "65", 2, 4, 0, 1}};
  char word[5][65];
  char* text = Convert(line, CP_UTF8, 1250); /* the driver's texts are cp1250 */
  int words = text != NULL ? SplitWords(text, word) : -1;
  int i, result = -1;
  memset(r, 0, sizeof *r);
  r->wakeUp.status = DateTimeInvalid; /* no moment unless the command gives one */
  for (i = 0; i < (int)(sizeof kinds / sizeof kinds[0]) && words >= 2; ++i) {
    if (strcmp(word[0], kinds[i].name) != 0) continue;
    if (words < kinds[i].minWords || words > kinds[i].maxWords || (kinds[i].moment && words == 3)) break;
    if (strlen(word[1]) >= sizeof r->room) break; /* a room is at most 16 bytes */
    strcpy(r->command, kinds[i].name);
    strcpy(r->code, kinds[i].code);
    strcpy(r->room, word[1]);
    if (kinds[i].names && words >= 3) strcpy(r->first, word[2]);
    if (kinds[i].names && words == 4) strcpy(r->second, word[3]);
    result = kinds[i].moment && words == 4 ? ParseMoment(word[2], word[3], &r->wakeUp) : 0;
    break;
  }
  free(text);
  return result;
}

int main(int argc, char** argv) {
  const char *logPath = NULL, *recordsPath = NULL, *name = "windows-host", *locale = NULL;
  int number = 1, i, nextId = 1;
  long port;
  char* end;
  char path[MAX_PATH + 32], line[512];
  DWORD length;
  HMODULE driver;
  WSADATA winsock;

  for (i = 1; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
    if (strcmp(argv[i], "--log") == 0) logPath = argv[i + 1];
    else if (strcmp(argv[i], "--records") == 0) recordsPath = argv[i + 1];
    else if (strcmp(argv[i], "--name") == 0) name = argv[i + 1];
    else if (strcmp(argv[i], "--number") == 0) number = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--locale") == 0) locale = argv[i + 1];
    else break;
  }
  if (argc - i != 2) {
    fprintf(stderr, "usage: %s [--log FILE] [--records FILE] [--name NAME] [--number N] [--locale NAME] HOST PORT\n",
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
      fprintf(stderr, "windows_host: not a command: a line of more than %d bytes\n", (int)sizeof line - 2);
      continue;
    }
    line[n] = '\0';
    if (line[0] == '\0') continue;
    if (ParseCommand(line, &r) != 0) {
      fprintf(stderr, "windows_host: not a command: %s\n", line);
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
  for (;;) { /* end of input: let the driver finish what it was given */
    int busy;
    EnterCriticalSection(&queueLock);
    busy = queueCount > 0 || inFlight;
    LeaveCriticalSection(&queueLock);
    if (!busy || Stopping()) break;
    Sleep(50);
  }
  InterlockedExchange(&stopRequested, 1);
  WaitForSingleObject(driverThread, INFINITE);
  CloseHandle(driverThread);
  FreeLibrary(driver); /* only after Run has returned */
  CloseLink(NULL);
  WSACleanup();
  DeleteCriticalSection(&queueLock);
  if (logPath != NULL) fclose(eventLog);
  if (recordsPath != NULL && fclose(recordFile) != 0) recordsLost = 1;
  return recordsLost ? 1 : 0;
}
