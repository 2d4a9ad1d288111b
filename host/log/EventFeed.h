// The host's live events for those who watch it (the status page, a
// script reading /api/v1/events): link changes, records, request outcomes,
// alarms.  Publishers never wait for a reader: the feed keeps the last
// events in a ring, and each reader follows it with its own cursor, so a
// reader that falls behind by more than the ring loses the oldest (and is
// told so) instead of holding anyone up or growing the host's memory.
//
// Every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace kelvaro::host {

struct FeedEvent {
  std::uint64_t id = 0;  // 1, 2, ... in the order published
  std::string type;      // "link", "call", "request", "alarm", ...
  std::string data;      // one JSON object, on one line
};

class EventFeed {
 public:
  using Clock = std::chrono::steady_clock;

  explicit EventFeed(std::size_t keep = kDefaultKeep) : keep_(keep == 0 ? 1 : keep) {}

  // Appends an event and wakes the readers; drops the oldest beyond keep.
  // data must be a JSON object without line breaks.
  void Publish(std::string type, std::string data);

  struct Batch {
    std::vector<FeedEvent> events;  // those after the cursor, oldest first
    bool missed = false;            // some after the cursor were already dropped
    bool closed = false;            // the feed is closed: the reader should end
  };
  // The events after id `after` (0: from the oldest kept); when there are
  // none, waits for one until deadline.
  Batch Next(std::uint64_t after, Clock::time_point deadline) const;

  // The id of the last event published (0 when none): a new reader that
  // wants only what comes next starts there.
  std::uint64_t LastId() const;

  // Ends every wait, now and later (the host is stopping).
  void Close();

  static constexpr std::size_t kDefaultKeep = 1024;

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;
  mutable std::condition_variable published_;
  std::deque<FeedEvent> ring_;
  std::uint64_t last_ = 0;
  bool closed_ = false;
};

}  // namespace kelvaro::host
