// The records neither the store nor the spool file could take yet, oldest
// first, in memory and bounded, with the back-off between attempts to write them.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

#include "store/StoreRecord.h"

namespace kelvaro::host {

class Spool {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Spool(std::size_t capacity) : capacity_(capacity) {}

  // False (and the record left as it was) when the spool is full.
  bool Push(StoreRecord& record);
  StoreRecord& Front() { return records_.front(); }
  StoreRecord& At(std::size_t i) { return records_[i]; }
  void Pop() { records_.pop_front(); }
  bool Empty() const { return records_.empty(); }
  std::size_t Size() const { return records_.size(); }
  std::size_t Capacity() const { return capacity_; }

  // The back-off: after a failed attempt the next waits twice as long as
  // the last, from kFirstDelay up to kLongestDelay; a success starts over.
  void AttemptFailed(Clock::time_point now);
  void AttemptSucceeded() { delay_ = Clock::duration::zero(); }
  bool Due(Clock::time_point now) const { return now >= nextAttempt_; }
  Clock::time_point NextAttempt() const { return nextAttempt_; }

  static constexpr std::chrono::milliseconds kFirstDelay{100};
  static constexpr std::chrono::milliseconds kLongestDelay{5000};

 private:
  std::size_t capacity_;
  std::deque<StoreRecord> records_;
  Clock::duration delay_ = Clock::duration::zero();
  Clock::time_point nextAttempt_{};
};

}  // namespace kelvaro::host
