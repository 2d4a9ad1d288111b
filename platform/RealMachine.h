// The readings the seam takes from the operating system when no test has
// replaced them.  Each platform has its own file under posix/ or windows/;
// Seam.cpp puts them together.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Seam.h"

namespace kelvaro::platform {

// Milliseconds of elapsed real time, wrapping at 2^32 (callers subtract
// modulo 2^32), not moved when someone sets the wall clock.
uint32_t RealClockMs();

// The local date and time, to the second.
CivilTime RealLocalNow();

// Full path of the running process's executable, read from the system
// (every call asks again); "" when it cannot be had.
std::string ReadExecutablePath();

}  // namespace kelvaro::platform
