#include "platform/RealMachine.h"

#include <windows.h>

namespace kelvaro::platform {

// The Windows C runtime's clock() counts milliseconds in a 32-bit long; the
// tick count is the same unit of elapsed real time, counted from boot
// instead of from the process's start (only differences matter), and
// unlike clock() it does not move when the wall clock is set.  Cut to 32
// bits it wraps after 49.7 days as that reading does.
uint32_t RealClockMs() { return static_cast<uint32_t>(GetTickCount64()); }

// Windows has no leap second in its local time, so no second past 59.
CivilTime RealLocalNow() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  return CivilTime{local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond};
}

// The module handle NULL names the process's executable (the host's .exe),
// not KelvaroXml.dll, which may live elsewhere: the trace goes beside the
// host.  The path comes in the ANSI code page, as the file is later opened
// with CreateFileA.  GetModuleFileNameA fills the buffer to the brim
// (without a NUL on older systems) when the path does not fit, so the
// buffer grows until the answer is shorter than it, up to the longest
// path Windows has.
std::string ReadExecutablePath() {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    if (path.size() >= 32768) return std::string();
    path.resize(path.size() * 2);
  }
}

}  // namespace kelvaro::platform
