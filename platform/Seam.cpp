#include "platform/Seam.h"

#include <time.h>
#include <unistd.h>

#include <climits>

namespace kelvaro::platform {
namespace {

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
  return CivilTime{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                   local.tm_hour,        local.tm_min,     local.tm_sec > 59 ? 59 : local.tm_sec};
}

std::string ReadExecutablePath() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  return std::string(path, static_cast<size_t>(length));
}

// The executable of a running process cannot change, so its path is read
// once per process (the first caller's thread reads it, others wait) and
// not with a system call for every trace line.
std::string RealExecutablePath() {
  static const std::string path = ReadExecutablePath();
  return path;
}

Seam MakeRealSeam() { return Seam{RealClockMs, RealLocalNow, RealExecutablePath}; }

}  // namespace

Seam& CurrentSeam() {
  static Seam seam = MakeRealSeam();
  return seam;
}

void UseRealMachine() { CurrentSeam() = MakeRealSeam(); }

}  // namespace kelvaro::platform
