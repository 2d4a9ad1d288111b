// The records the event feed hears from the store: each call, room status
// and wake-up status once it is stored, with the row the store gave it,
// and only then (a record waiting in the spool is not news yet).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include "log/EventFeed.h"
#include "log/RecordEvents.h"
#include "store/Store.h"
#include "StoreFixtures.h"

namespace kelvaro::host {
namespace {

using fixtures::CallRecord;
using fixtures::QuietOptions;
using fixtures::Reader;
using fixtures::TempDir;

std::vector<FeedEvent> Heard(const EventFeed& feed, std::uint64_t after) {
  return feed.Next(after, EventFeed::Clock::now()).events;
}

TEST(RecordEventsTest, EachCallIsHeardWithItsStoredIdOnceStoredAlsoThroughTheSpool) {
  TempDir dir;
  std::vector<std::string> told;
  EventFeed feed;
  StoreOptions options = QuietOptions(dir.File("s.db"), &told);
  options.stored = [&feed](const StoreRecord& record, std::int64_t row, bool duplicate) {
    PublishRecord(feed, record, row, duplicate);
  };
  Store store(options);
  store.Post(CallRecord("091"));
  store.Post(CallRecord("091"));  // the same call again
  StoreRecord status(RecordKind::RoomStatus);
  status.Text("code", "1").Text("time", "").Text("timeStatus", "invalid").Text("room", "101");
  status.Text("employer", "7").Text("status", "3");
  store.Post(status);
  StoreRecord link(RecordKind::LinkChange);
  link.Text("state", "up");
  store.Post(link);  // told by the session, not here

  std::vector<FeedEvent> heard = Heard(feed, 0);
  ASSERT_EQ(heard.size(), 3u);
  Reader reader(dir.File("s.db"));
  const std::vector<std::string> ids = reader.Column("SELECT id FROM calls ORDER BY id");
  ASSERT_EQ(ids.size(), 2u);
  struct Expected {
    const char* type;
    std::string id;
    bool duplicate;
  };
  const Expected expected[] = {{"call", ids[0], false}, {"call", ids[1], true},
                               {"room-status", reader.Value("SELECT id FROM room_status"), false}};
  for (std::size_t i = 0; i < heard.size(); ++i) {
    SCOPED_TRACE(heard[i].data);
    const nlohmann::json data = nlohmann::json::parse(heard[i].data);
    EXPECT_EQ(heard[i].type, expected[i].type);
    EXPECT_EQ(std::to_string(data["id"].get<long long>()), expected[i].id);
    EXPECT_EQ(data.value("duplicate", false), expected[i].duplicate);
    EXPECT_EQ(data["room"], "101");
    EXPECT_EQ(heard[i].data.find('\n'), std::string::npos);
  }

  // Another writer holds the store: the call waits in the spool file and
  // is heard once the store has it, with the id it got there.
  ASSERT_EQ(reader.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
  store.Post(CallRecord("092"));
  EXPECT_TRUE(Heard(feed, 3).empty());
  ASSERT_EQ(reader.Exec("COMMIT"), SQLITE_OK);
  ASSERT_TRUE(store.Drain());
  heard = Heard(feed, 3);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(std::to_string(nlohmann::json::parse(heard[0].data)["id"].get<long long>()),
            reader.Value("SELECT id FROM calls WHERE called_number = '092'"));
}

}  // namespace
}  // namespace kelvaro::host
