#include "platform/Seam.h"

#include "platform/RealMachine.h"

namespace kelvaro::platform {
namespace {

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
