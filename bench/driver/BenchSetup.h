// What the driver benchmark and its instruction count share: the workload
// and where its trace goes.
#pragma once

#include <cstddef>
#include <string>

namespace kelvaro::bench {

// Distinct PostCharge frames in the ring, and call records per Run (a
// multiple of the ring, so every Run writes the same lines).
constexpr size_t kRingMessages = 100;
constexpr size_t kMessagesPerRun = 1000;

// A memory-backed directory for the trace (/dev/shm), so the figures are
// the system calls' and not a disk's; the temporary directory where there
// is none.
std::string TmpfsParent();

// The one trace file in dir (the driver names it by date and interface);
// empty when there is none.
std::string TraceFileIn(const std::string& dir);

}  // namespace kelvaro::bench
