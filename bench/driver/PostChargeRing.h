// The exchange's side of the benchmark: framed PostCharge messages as the
// exchange sends them, ready for RunBenchHost's ring.
#pragma once

#include <cstddef>
#include <string>

namespace kelvaro::bench {

// count frames, each STX, two header bytes, one PostCharge message with the
// Sequence 0, 1, ... and its line feed, then ETX.  Every call in it passes
// the driver's checks, so each frame ends in one call record.  The calls
// differ in room, number, duration and charge, as a night's traffic does.
std::string PostChargeRing(size_t count);

// The sum of the charges of the ring's calls, for checking what was posted.
double PostChargeRingTotal(size_t count);

}  // namespace kelvaro::bench
