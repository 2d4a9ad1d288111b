#include "platform/RealMachine.h"

#include <time.h>
#include <unistd.h>

#include <climits>

namespace kelvaro::platform {

uint32_t RealClockMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Truncation to 32 bits is intended: callers subtract modulo 2^32.
  uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

CivilTime RealLocalNow() {
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  // A leap second (tm_sec 60) shows as the last second of its minute.
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec > 59 ? 59 : local.tm_sec};
}

std::string ReadExecutablePath() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

}  // namespace kelvaro::platform
