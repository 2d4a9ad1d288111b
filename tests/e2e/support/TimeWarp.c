/*
 * A preload library for end-to-end tests: it makes the monotonic clocks of
 * the process it is loaded into run KELVARO_TIME_WARP times faster, so a
 * test can let the driver's 16-second acknowledgement limit pass in two
 * seconds without the driver or the host knowing.  Wall-clock time (the
 * dates in messages) is left alone.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

typedef int (*ClockGetTimeFn)(clockid_t, struct timespec*);

static ClockGetTimeFn realClockGetTime;
static double factor = 1.0;
static pthread_once_t once = PTHREAD_ONCE_INIT;
static pthread_mutex_t originLock = PTHREAD_MUTEX_INITIALIZER;
static int haveOrigin[16];
static struct timespec origin[16];

static void Init(void) {
  realClockGetTime = (ClockGetTimeFn)dlsym(RTLD_NEXT, "clock_gettime");
  const char* text = getenv("KELVARO_TIME_WARP");
  if (text != NULL && atof(text) > 0) factor = atof(text);
}

static int Warped(clockid_t id) {
  return id == CLOCK_MONOTONIC || id == CLOCK_MONOTONIC_RAW || id == CLOCK_MONOTONIC_COARSE ||
         id == CLOCK_BOOTTIME;
}

__attribute__((visibility("default"))) int clock_gettime(clockid_t id, struct timespec* ts) {
  pthread_once(&once, Init);
  int rc = realClockGetTime(id, ts);
  if (rc != 0 || factor == 1.0 || !Warped(id) || id < 0 || id >= 16) return rc;
  /* Time runs faster from the first reading on, so readings stay
   * monotonic and start near the real clock. */
  pthread_mutex_lock(&originLock);
  if (!haveOrigin[id]) {
    origin[id] = *ts;
    haveOrigin[id] = 1;
  }
  struct timespec start = origin[id];
  pthread_mutex_unlock(&originLock);
  double elapsed = (double)(ts->tv_sec - start.tv_sec) + (double)(ts->tv_nsec - start.tv_nsec) / 1e9;
  double warped = (double)start.tv_sec + (double)start.tv_nsec / 1e9 + elapsed * factor;
  ts->tv_sec = (time_t)warped;
  ts->tv_nsec = (long)((warped - (double)ts->tv_sec) * 1e9);
  return rc;
}
