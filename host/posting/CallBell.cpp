/*
 * A counter and a flag under one mutex, with a condition variable that wakes the waiters when
 * either changes.
 */
#include "posting/CallBell.h"

namespace kelvaro::host {

void CallBell::Ring() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++rings_;
  }
  rung_.notify_all();
}

std::uint64_t CallBell::Rings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rings_;
}

bool CallBell::WaitPast(std::uint64_t seen, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Tested before sleeping too, so a ring since seen was read returns at once.
  return rung_.wait_until(lock, deadline, [&] { return silenced_ || rings_ > seen; }) && !silenced_;
}

void CallBell::Silence() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    silenced_ = true;
  }
  rung_.notify_all();
}

}  // namespace kelvaro::host
