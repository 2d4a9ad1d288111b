/*
 * Refuses records beyond the capacity and spaces out the attempts after failures.
 */
#include "store/Spool.h"

#include <algorithm>

namespace kelvaro::host {

bool Spool::Push(StoreRecord& record) {
  if (records_.size() >= capacity_) return false;
  records_.push_back(std::move(record));
  return true;
}

void Spool::AttemptFailed(Clock::time_point now) {
  // Failures in a row wait 100, 200, 400, 800, 1600, 3200, then 5000 ms.
  delay_ = delay_ == Clock::duration::zero() ? Clock::duration(kFirstDelay)
                                             : std::min<Clock::duration>(delay_ * 2, kLongestDelay);
  nextAttempt_ = now + delay_;
}

}  // namespace kelvaro::host
