#include "log/EventFeed.h"

#include <gtest/gtest.h>

#include <thread>

namespace kelvaro::host {
namespace {

using namespace std::chrono_literals;

std::vector<std::uint64_t> Ids(const EventFeed::Batch& batch) {
  std::vector<std::uint64_t> ids;
  for (const FeedEvent& e : batch.events) ids.push_back(e.id);
  return ids;
}

TEST(EventFeed, AReaderFollowsWithItsCursorAndIsToldWhatItMissed) {
  EventFeed feed(3);
  for (int i = 0; i < 5; ++i) feed.Publish("call", "{\"n\":" + std::to_string(i) + "}");
  const auto now = EventFeed::Clock::now();
  // From the start: the oldest kept, nothing said to be missed.
  EventFeed::Batch all = feed.Next(0, now);
  EXPECT_EQ(Ids(all), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_FALSE(all.missed);
  EXPECT_EQ(all.events.front().data, "{\"n\":2}");
  // A reader at 1 fell behind the ring: it gets what is kept, and knows.
  EventFeed::Batch behind = feed.Next(1, now);
  EXPECT_EQ(Ids(behind), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_TRUE(behind.missed);
  EventFeed::Batch close = feed.Next(3, now);
  EXPECT_EQ(Ids(close), (std::vector<std::uint64_t>{4, 5}));
  EXPECT_FALSE(close.missed);
  EXPECT_TRUE(feed.Next(5, now).events.empty());
  EXPECT_EQ(feed.LastId(), 5u);
}

TEST(EventFeed, AWaitEndsAtAPublishAtCloseOrAtItsDeadline) {
  EventFeed feed;
  // Nothing published: the wait ends at its deadline, empty.
  EXPECT_TRUE(feed.Next(0, EventFeed::Clock::now() + 10ms).events.empty());

  std::thread publisher([&] { feed.Publish("link", "{\"up\":true}"); });
  EventFeed::Batch woken = feed.Next(0, EventFeed::Clock::now() + 30s);
  publisher.join();
  ASSERT_EQ(woken.events.size(), 1u);
  EXPECT_EQ(woken.events[0].type, "link");

  std::thread closer([&] { feed.Close(); });
  const auto started = EventFeed::Clock::now();
  EventFeed::Batch closed = feed.Next(1, started + 30s);
  closer.join();
  EXPECT_TRUE(closed.closed);
  EXPECT_LT(EventFeed::Clock::now() - started, 20s);
}

}  // namespace
}  // namespace kelvaro::host
