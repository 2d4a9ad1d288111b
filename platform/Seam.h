// The driver's view of the machine it runs on: a millisecond clock, the
// local wall-clock time and the path of the host's executable.  Everything
// that reads time or the file system of the process goes through here, so
// that tests can set the time by assignment instead of sleeping.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kelvaro::platform {

// A local date and time as the wall clock shows it, to the second.
struct CivilTime {
  int year = 1899;
  int month = 12;
  int day = 30;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

struct Seam {
  // Milliseconds of elapsed real time (not CPU time).  Only differences
  // mean anything, and they must be taken modulo 2^32: the reading wraps.
  std::function<uint32_t()> clockMs;
  // The current local date and time.
  std::function<CivilTime()> localNow;
  // Full path of the running process's executable ("" when unknown).
  std::function<std::string()> executablePath;
};

// The seam in force.  Starts as the real machine.
Seam& CurrentSeam();

// Puts the real machine back into the seam (tests call it when done).
void UseRealMachine();

}  // namespace kelvaro::platform
