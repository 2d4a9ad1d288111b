/* tcp_host.c -- a complete, minimal front-office host for KelvaroXml.
 *
 *   tcp_host DRIVER.so HOST PORT
 *
 * Connects to the exchange over TCP, loads the driver, runs Run on a thread
 * of its own and reads front-office commands from standard input, one a
 * line:  "checkin ROOM FIRST SECOND", "checkout ROOM", "enable ROOM",
 * "disable ROOM".  At the end of the input it waits until every command has
 * been dealt with, then stops the driver.  SIGINT or SIGTERM stops it at once.
 * Everything the driver reports is printed on standard output (the
 * driver's texts are cp1250; a real host converts them for display).
 */
#define _POSIX_C_SOURCE 200809L
#include <arpa/inet.h>
#include <dlfcn.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kelvaro/kelvaro.h"

/* ---- the link: a TCP client that reconnects when the driver asks -------- */

static struct sockaddr_in exchange;
static int linkFd = -1;
static int linkFailed = 0; /* ReadByte or SendData saw the link die */

static int ReadByte(void* host, unsigned char* out) {
  (void)host;
  if (linkFd < 0 || linkFailed) {
    poll(NULL, 0, 20); /* a wait may keep reading a dead link: do not spin */
    return -99;
  }
  struct pollfd p = {linkFd, POLLIN, 0};
  if (poll(&p, 1, 20) <= 0) return 1; /* no byte now; 20 ms paces the driver */
  ssize_t n = recv(linkFd, out, 1, 0);
  if (n == 1) return 0;
  linkFailed = 1; /* 0 = the exchange closed, <0 = error */
  return -99;
}

static int SendData(void* host, const char* bytes, int length) {
  (void)host;
  if (linkFd < 0 || linkFailed) return -99;
  while (length > 0) {
    ssize_t n = send(linkFd, bytes, (size_t)length, MSG_NOSIGNAL);
    if (n <= 0) {
      linkFailed = 1;
      return -99;
    }
    bytes += n;
    length -= (int)n;
  }
  return 0;
}

static int PollLink(void* host) {
  (void)host;
  if (linkFd >= 0 && !linkFailed) return 0; /* up, unchanged */
  if (linkFd >= 0) { /* it failed since the last poll */
    close(linkFd);
    linkFd = -1;
    linkFailed = 0;
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0 && connect(fd, (struct sockaddr*)&exchange, sizeof exchange) == 0) {
    linkFd = fd;
    return 1; /* (re)established */
  }
  if (fd >= 0) close(fd);
  poll(NULL, 0, 1000); /* retry once a second; the driver idles meanwhile */
  return -1;
}

static int CloseLink(void* host) {
  (void)host;
  if (linkFd >= 0) close(linkFd);
  linkFd = -1;
  linkFailed = 0;
  return 0;
}

/* ---- the front-office queue, filled by main, emptied by the driver ------ */

struct Request {
  char code[3], room[17], first[33], second[33];
};
enum { kQueueSize = 64 };
static struct Request queue[kQueueSize];
static int queueHead = 0, queueCount = 0, inFlight = 0, nextId = 1;
static struct Request current; /* the request the driver is working on */
static pthread_mutex_t queueLock = PTHREAD_MUTEX_INITIALIZER;
static atomic_int stopRequested = 0;

static int FetchRequest(void* host, HostRequest* request) {
  (void)host;
  pthread_mutex_lock(&queueLock);
  int delivered = queueCount > 0;
  if (delivered) {
    current = queue[queueHead];
    queueHead = (queueHead + 1) % kQueueSize;
    --queueCount;
    inFlight = 1;
  }
  pthread_mutex_unlock(&queueLock);
  if (!delivered) return 1; /* nothing pending */
  request->hostInt0 = nextId++; /* the host's own field: an id */
  HostStringAssign(&request->code, current.code);
  HostStringAssign(&request->room, current.room);
  return 0; /* the driver releases the strings */
}

static int FinishRequest(void* host, HostRequest* request) {
  (void)host;
  printf("finished request %d (%s %s)\n", (int)request->hostInt0, request->code.text, request->room.text);
  pthread_mutex_lock(&queueLock);
  inFlight = 0;
  pthread_mutex_unlock(&queueLock);
  return 0;
}

static int ReportRequestError(void* host, const char* code, HostRequest* request) {
  (void)host;
  printf("request %d failed: %s\n", (int)request->hostInt0, code);
  return 0;
}

static int GetGuestRecord(void* host, HostString room, GuestRecord* out) {
  (void)host;
  if (strcmp(room.text, current.room) == 0) {
    HostStringAssign(&out->firstName, current.first);
    HostStringAssign(&out->secondName, current.second);
  }
  HostStringRelease(&room); /* handed by value: ours to release */
  return 0;
}

/* ---- settings, stop and what the driver reports -------------------------- */

static int CopyCredential(const char* variable, char* buffer, int size) {
  const char* value = getenv(variable);
  snprintf(buffer, (size_t)size + 1, "%s", value ? value : ""); /* size bytes + NUL */
  return 0;
}
static int GetUserName(void* host, char* buffer, int size) {
  (void)host;
  return CopyCredential("KELVARO_USER", buffer, size);
}
static int GetPassword(void* host, char* buffer, int size) {
  (void)host;
  return CopyCredential("KELVARO_PASSWORD", buffer, size);
}

static int StopRequested(void* host) {
  (void)host;
  return atomic_load(&stopRequested);
}

/* An OLE date as "YYYY-MM-DD HH:MM:SS" (proleptic Gregorian). */
static void DateText(const DateTime* value, char* text, size_t size) {
  double date;
  memcpy(&date, &value->date, sizeof date); /* may be 4-byte aligned on LP64 */
  if (value->status != DateTimeValid || !(fabs(date) < 2958466.0)) { /* past 9999-12-31 */
    snprintf(text, size, "(invalid)");
    return;
  }
  double whole = trunc(date);
  long seconds = lround(fabs(date - whole) * 86400.0);
  long days = (long)whole - 25569 + 719468 + seconds / 86400; /* from 1899-12-30 to 0000-03-01 */
  seconds %= 86400;
  long era = (days >= 0 ? days : days - 146096) / 146097;
  long doe = days - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long day = doy - (153 * mp + 2) / 5 + 1, month = mp < 10 ? mp + 3 : mp - 9;
  long year = yoe + era * 400 + (month <= 2);
  snprintf(text, size, "%04ld-%02ld-%02ld %02ld:%02ld:%02ld", year, month, day, seconds / 3600,
           seconds / 60 % 60, seconds % 60);
}

static int LogEvent(void* host, const DateTime* when, const char* text) {
  (void)host;
  char moment[80];
  DateText(when, moment, sizeof moment);
  printf("%s %s\n", moment, text);
  return 0;
}

static int SetLinkState(void* host, int state) {
  (void)host;
  printf("link %s\n", state == 0 ? "up" : "down");
  return 0;
}

static int PostCallRecord(void* host, int code, const DateTime* start, const DateTime* start2,
                          const DateTime* duration, const char* room, int impulses, double charge,
                          const char* calledNumber) {
  (void)host, (void)code, (void)start2;
  char moment[80];
  DateText(start, moment, sizeof moment);
  double days;
  memcpy(&days, &duration->date, sizeof days);
  printf("call from %s to %s at %s, %ld s, %d impulses, charge %.2f\n", room, calledNumber, moment,
         lround(days * 86400.0), impulses, charge);
  return 0;
}

static int PostRoomStatus(void* host, const char* code, const DateTime* date, const DateTime* time,
                          const char* room, const char* employer, const char* status) {
  (void)host, (void)code, (void)date, (void)time;
  printf("room %s status %s (employer %s)\n", room, status, employer);
  return 0;
}

static int PostWakeUpStatus(void* host, const char* code, const DateTime* now, const DateTime* wakeUp,
                            const char* room, const DateTime* wakeUp2, const char* text) {
  (void)host, (void)now, (void)wakeUp2;
  char moment[80];
  DateText(wakeUp, moment, sizeof moment);
  printf("wake-up %s for room %s at %s: %s\n", code, room, moment, text);
  return 0;
}

/* ---- main: load, fill, run ------------------------------------------------ */

static void* RunDriver(void* run) {
  static HostContext context; /* zero: every reserved slot stays 0 */
  context.hostHandle = NULL;  /* one host per process here; a real one passes itself */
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
  context.interfaceName = "tcp-host"; /* trace file YYYYMMDD-tcp-host-1.trace */
  context.interfaceNumber = 1;
  ((KelvaroRunFn)run)(&context); /* returns once StopRequested says so */
  return NULL;
}

static void OnSignal(int signal) {
  (void)signal;
  atomic_store(&stopRequested, 1);
}

/* Copies the next blank-separated word of *at into out (size bytes with
   its NUL) and moves *at behind it; 0 when the word does not fit.  No word
   left gives an empty one. */
static int NextWord(const char** at, char* out, size_t size) {
  const char* p = *at + strspn(*at, " \t\r\n");
  size_t length = strcspn(p, " \t\r\n");
  if (length >= size) return 0;
  memcpy(out, p, length);
  out[length] = '\0';
  *at = p + length;
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s DRIVER.so HOST PORT\n", argv[0]);
    return 2;
  }
  exchange.sin_family = AF_INET;
  exchange.sin_port = htons((unsigned short)atoi(argv[3]));
  if (inet_pton(AF_INET, argv[2], &exchange.sin_addr) != 1) return 2;

  void* driver = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  void* run = driver ? dlsym(driver, "Run") : NULL;
  if (run == NULL) {
    fprintf(stderr, "cannot load the driver: %s\n", dlerror());
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct sigaction stop;
  memset(&stop, 0, sizeof stop);
  stop.sa_handler = OnSignal; /* no SA_RESTART: the read of stdin ends */
  sigaction(SIGINT, &stop, NULL);
  sigaction(SIGTERM, &stop, NULL);

  pthread_t thread;
  pthread_create(&thread, NULL, RunDriver, run);

  char line[160];
  while (!atomic_load(&stopRequested) && fgets(line, sizeof line, stdin)) {
    char command[16] = "";
    struct Request r = {"", "", "", ""};
    size_t length = strlen(line);
    if (length == sizeof line - 1 && line[length - 1] != '\n') {
      printf("refused: a line longer than %d bytes\n", (int)sizeof line - 2);
      while (strchr(line, '\n') == NULL && fgets(line, sizeof line, stdin)) {} /* skip the rest of it */
      continue;
    }
    line[strcspn(line, "\r\n")] = '\0';
    const char* at = line;
    /* A word too long for its field is refused, never cut: the rest of it
       would become the next field and a wrong room would reach the exchange. */
    int fits = NextWord(&at, command, sizeof command) && NextWord(&at, r.room, sizeof r.room) &&
               NextWord(&at, r.first, sizeof r.first) && NextWord(&at, r.second, sizeof r.second);
    const char* code = strcmp(command, "checkin") == 0    ? "76"
                       : strcmp(command, "checkout") == 0 ? "77"
                       : strcmp(command, "enable") == 0   ? "66"
                       : strcmp(command, "disable") == 0  ? "67"
                                                          : NULL;
    if (fits && command[0] == '\0') continue; /* a blank line */
    if (!fits || code == NULL || r.room[0] == '\0') {
      printf("refused: %s\n", line);
      continue;
    }
    strcpy(r.code, code);
    /* A full queue holds the input back; a request is never dropped. */
    for (;;) {
      pthread_mutex_lock(&queueLock);
      int queued = queueCount < kQueueSize;
      if (queued) queue[(queueHead + queueCount++) % kQueueSize] = r;
      pthread_mutex_unlock(&queueLock);
      if (queued || atomic_load(&stopRequested)) break;
      poll(NULL, 0, 50);
    }
  }
  for (;;) { /* end of input: let the driver finish what it was given */
    pthread_mutex_lock(&queueLock);
    int busy = queueCount > 0 || inFlight;
    pthread_mutex_unlock(&queueLock);
    if (!busy || atomic_load(&stopRequested)) break;
    poll(NULL, 0, 50);
  }
  atomic_store(&stopRequested, 1);
  pthread_join(thread, NULL);
  dlclose(driver);
  return 0;
}
