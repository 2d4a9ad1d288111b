// Tells those waiting for a charge that one has been stored or has changed
// its posting state.  The store rings it from its committed hook (with its
// connection held, so Ring only counts and wakes), the posting queue at
// each change it commits; a billing client's wait sleeps on it with a
// deadline instead of asking the file again and again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kelvaro::host {

class CallBell {
 public:
  using Clock = std::chrono::steady_clock;

  // A call has been committed or moved: every waiter wakes.  Never blocks for more
  // than the bell's own short lock.
  void Ring();

  // How many times it has rung; read before looking at the store, so that
  // a call committed between the look and the wait is not slept through.
  std::uint64_t Rings() const;

  // Sleeps until it has rung more than seen times or deadline passes; true
  // when it rang.
  bool WaitPast(std::uint64_t seen, Clock::time_point deadline) const;

  // The host is stopping: every wait, now and later, ends at once (false).
  void Silence();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable rung_;
  std::uint64_t rings_ = 0;  // changed by Ring only
  bool silenced_ = false;
};

}  // namespace kelvaro::host
