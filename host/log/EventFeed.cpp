/*
 * Numbers events, keeps the latest keep_ of them in ring_ and wakes waiting readers, with the
 * changing state guarded by mutex_. Next copies events out and removes nothing, so readers do not
 * affect one another.
 */
#include "log/EventFeed.h"

namespace kelvaro::host {

void EventFeed::Publish(std::string type, std::string data) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ring_.push_back(FeedEvent{++last_, std::move(type), std::move(data)});
    if (ring_.size() > keep_) ring_.pop_front();
  }
  published_.notify_all();
}

EventFeed::Batch EventFeed::Next(std::uint64_t after, Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mutex_);
  published_.wait_until(lock, deadline, [&] { return closed_ || last_ > after; });
  Batch batch;
  batch.closed = closed_;
  if (last_ <= after) return batch;
  // The ring holds ids last_ - size + 1 .. last_, in order.
  const std::uint64_t oldest = last_ - ring_.size() + 1;
  // With ids 8 to 10 kept, a cursor of 5 reads from 8 with missed set; a cursor of 7 also reads
  // from 8 but has missed nothing.
  batch.missed = after + 1 < oldest && after != 0;
  const std::uint64_t from = after + 1 < oldest ? oldest : after + 1;
  for (auto it = ring_.begin() + static_cast<std::ptrdiff_t>(from - oldest); it != ring_.end(); ++it)
    batch.events.push_back(*it);
  return batch;
}

std::uint64_t EventFeed::LastId() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void EventFeed::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  published_.notify_all();
}

}  // namespace kelvaro::host
