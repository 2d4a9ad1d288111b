// A room's state read from a real store as the exchange confirms its
// requests, and the requests a move and a resync queue through the real
// request queue.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SqlWork.h"
#include "StoreFixtures.h"
#include "frontoffice/RequestQueue.h"
#include "frontoffice/RoomActions.h"
#include "frontoffice/RoomListing.h"
#include "rooms/RoomPlans.h"
#include "rooms/RoomState.h"

namespace kelvaro::host {
namespace {

using fixtures::Reader;
using fixtures::TempDir;

// Earlier than every wake-up below, so that they are all still to ring.
const char kNow[] = "2027-01-01T00:00:00";

// Drives one store file in a folder of its own from two sides. Commands pass through the parser
// and queue_ into the store, and the tests play the exchange by posting its answers; reader_ then
// reads the same file by its path, so that what it reports comes from the stored rows.
class RoomsTest : public testing::Test {
 public:
  RoomsTest() : store_(Options()), queue_(&store_), reader_(dir_.File("store.db")) {}

  // Replaces the errorOut that QuietOptions sets, so that a failure the store tells of fails the
  // test at once instead of being collected in told_.
  StoreOptions Options() {
    StoreOptions options = fixtures::QuietOptions(dir_.File("store.db"), &told_);
    options.errorOut = [](const std::string& text) { ADD_FAILURE() << text; };
    return options;
  }

  // Parses the line as a typed command and queues it. The checks are EXPECTs, as an ASSERT cannot
  // be used in a function that returns a value; a request the queue turns down gives id 0. The id
  // is also kept in last_, so that a later step can finish the request.
  long Queue(const std::string& line) {
    FrontOfficeRequest request;
    std::string error;
    EXPECT_EQ(ParseCommand(line, request, error), ParseResult::Command) << error;
    std::optional<long> id = queue_.Enqueue(request, error);
    EXPECT_TRUE(id) << error;
    return last_ = id.value_or(0);
  }
  // The exchange's answer to the request, as HostSession stores it.
  void Finish(long id, const char* outcome) {
    // Fetch hands out the requests in the queue's order, so those ahead of the wanted one are
    // taken out first and finished as failed. No outcome record is posted for them. If the queue
    // runs empty, the loop ends with no request and the ASSERT below leaves this helper, though
    // not the test that called it.
    std::optional<FrontOfficeRequest> request;
    while ((request = queue_.Fetch()) && request->id != id) queue_.Finish(request->id, false);
    ASSERT_TRUE(request) << "request " << id << " not queued";
    StoreRecord finished(RecordKind::Request);
    finished.Integer("id", id).Text("command", request->command).Text("room", request->room).Text("outcome", outcome);
    store_.Post(std::move(finished));
    // For the queue only "confirmed" is a success; "refused" and "unconfirmed" both count as
    // false, while the record posted above keeps the exact word.
    queue_.Finish(id, std::string(outcome) == "confirmed");
  }
  long Confirmed(const std::string& line) {
    long id = Queue(line);
    Finish(id, "confirmed");
    return id;
  }
  // The exchange's report that it rang the wake-up (code "22" with its
  // outcome text).
  void Rang(const std::string& room, const std::string& wakeUp) {
    // The wake-up is given in the form the state lists it, such as 2030-05-01T06:30:00, because
    // room and moment together tell which of the room's wake-ups has rung.
    StoreRecord status(RecordKind::WakeUpStatus);
    status.Text("code", "22").TextOrNull("time", "").Text("timeStatus", "invalid").Text("wakeUp", wakeUp);
    status.Text("wakeUpStatus", "valid").Text("room", room).Text("text", "ODGOVORENO");
    store_.Post(std::move(status));
  }
  // Reads with a fixed moment unless a test gives another, so that the result does not depend on
  // the day the test runs. A failed read is recorded, and an empty state returned lets the test go
  // on to its other checks.
  rooms::RoomState State(const std::string& room, const std::string& now = kNow) {
    rooms::ReadError error;
    std::optional<rooms::RoomState> state = reader_.Room(room, error, now);
    EXPECT_TRUE(state) << error.message;
    return state.value_or(rooms::RoomState{});
  }
  // The requests queued after `after`, one line each as the store has them.
  std::vector<std::string> Queued(long after) {
    Reader db(dir_.File("store.db"));
    // In SQL, joining NULL to a text gives NULL, so ifnull drops the blank together with a missing
    // wake-up: a check-out reads "checkout 401" with nothing after it. The names are added only
    // where there is a first name.
    return db.Column("SELECT command || ' ' || room || ifnull(' ' || wake_up, '') || "
                     "CASE WHEN first_name <> '' THEN ' ' || first_name || ' ' || second_name ELSE '' END "
                     "FROM requests WHERE id > " + std::to_string(after) + " ORDER BY id");
  }
  // Writes planned requests in the form of Queued, but without the names: a plan holds those in
  // the driver's code page, so the tests check them apart.
  std::vector<std::string> Lines(const std::vector<FrontOfficeRequest>& requests) {
    std::vector<std::string> out;
    for (const FrontOfficeRequest& r : requests) out.push_back(r.command + " " + r.room + (r.wakeUpText.empty() ? "" : " " + r.wakeUpText));
    return out;
  }

  long last_ = 0;  // the request queued last
  // The order of these members matters. The folder and told_ come before the store because
  // Options() uses both while store_ is being built, and as members are destroyed in reverse, the
  // reader, the queue and the store are gone before the folder is removed.
  TempDir dir_;
  std::vector<std::string> told_;
  Store store_;
  RequestQueue queue_;
  rooms::RoomReader reader_;
};

// Keeps the order of the state, so that a comparison also checks that the wake-ups come soonest
// first.
std::vector<std::string> Times(const rooms::RoomState& state) {
  std::vector<std::string> out;
  for (const rooms::WakeUp& w : state.wakeUps) out.push_back(w.time);
  return out;
}

// One room taken through a stay. The steps build on each other and cannot be reordered: each row
// gives the whole state expected after its step, including what the step must leave alone. A
// request that is queued, refused or unanswered changes neither the line nor the wake-ups.
TEST_F(RoomsTest, StateFollowsWhatTheExchangeConfirmed) {
  const struct {
    // Takes the fixture as its argument, so that the steps can be written in the table without
    // capturing anything. The step "disable confirmed" uses last_ to finish what the step before
    // it queued.
    std::function<void(RoomsTest&)> step;
    const char* what;
    bool occupied;
    rooms::Line line;
    std::vector<std::string> wakeUps;
    // Requests still waiting for an answer. Only the queued disable leaves one; a refused or
    // unanswered request is finished and no longer counts.
    std::size_t pending;
  } kSteps[] = {
      {[](RoomsTest& t) { t.Confirmed("checkin 301 Ana Horvat"); }, "check-in", true, rooms::Line::Unknown, {}, 0},
      {[](RoomsTest& t) { t.Queue("disable 301"); }, "disable queued", true, rooms::Line::Unknown, {}, 1},
      {[](RoomsTest& t) { t.Finish(t.last_, "confirmed"); }, "disable confirmed", true, rooms::Line::Barred, {}, 0},
      {[](RoomsTest& t) { t.Confirmed("wakeup 301 2030-05-02 07:00"); }, "wake-up", true, rooms::Line::Barred,
       {"2030-05-02T07:00:00"}, 0},
      {[](RoomsTest& t) { t.Confirmed("wakeup 301 2030-05-01 06:30"); }, "earlier wake-up", true,
       rooms::Line::Barred, {"2030-05-01T06:30:00", "2030-05-02T07:00:00"}, 0},
      {[](RoomsTest& t) { t.Finish(t.Queue("wakeup 301 2030-05-03 08:00"), "refused"); }, "wake-up refused",
       true, rooms::Line::Barred, {"2030-05-01T06:30:00", "2030-05-02T07:00:00"}, 0},
      {[](RoomsTest& t) { t.Rang("301", "2030-05-01T06:30:00"); }, "wake-up rung", true, rooms::Line::Barred,
       {"2030-05-02T07:00:00"}, 0},
      {[](RoomsTest& t) { t.Confirmed("cancel-wakeup 301 2030-05-02 07:00"); }, "wake-up cancelled", true,
       rooms::Line::Barred, {}, 0},
      {[](RoomsTest& t) { t.Finish(t.Queue("enable 301"), "unconfirmed"); }, "enable unanswered", true,
       rooms::Line::Barred, {}, 0},
      {[](RoomsTest& t) { t.Confirmed("wakeup 301 2030-06-01 07:00"); }, "wake-up again", true,
       rooms::Line::Barred, {"2030-06-01T07:00:00"}, 0},
      {[](RoomsTest& t) { t.Confirmed("checkout 301"); }, "check-out", false, rooms::Line::Unknown, {}, 0},
  };
  for (const auto& s : kSteps) {
    s.step(*this);
    rooms::RoomState state = State("301");
    EXPECT_EQ(state.Occupied(), s.occupied) << s.what;
    EXPECT_EQ(state.line, s.line) << s.what;
    // The wake-up for 2 May is confirmed before the one for 1 May, yet the earlier is expected
    // first. Once that one has rung, only 2 May remains, and the cancel then empties the list.
    EXPECT_EQ(Times(state), s.wakeUps) << s.what;
    EXPECT_EQ(state.pending.size(), s.pending) << s.what;
  }
  // The check-out ends everything tied to the stay: the barred line is Unknown again, and the
  // wake-up of 1 June is gone although it neither rang nor was cancelled.
  EXPECT_FALSE(State("301").HasState());
}

TEST_F(RoomsTest, PastWakeUpsAndCancelAllAreGone) {
  Confirmed("checkin 302 Ivo");
  Confirmed("wakeup 302 2030-05-01 06:30");
  Confirmed("wakeup 302 2030-05-02 06:30");
  // A wake-up due exactly now counts as past: read at 06:30:00 on 1 May, the room has only the one
  // of 2 May left.
  EXPECT_EQ(Times(State("302", "2030-05-01T06:30:00")), std::vector<std::string>{"2030-05-02T06:30:00"});
  rooms::RoomState state = State("302");
  ASSERT_EQ(state.guest->firstName, "Ivo");
  // Without a date and time the cancel covers the whole room, so both wake-ups go, although at
  // kNow both are still to ring.
  Confirmed("cancel-wakeup 302");
  EXPECT_TRUE(State("302").wakeUps.empty());
}

// A move is a row of ordinary requests whose order matters. The new room is checked in and its
// line set first, then each wake-up is set there before it is cancelled in the old room, so that
// between the two requests it is never in neither. The old room's check-out comes last. Here that
// makes 1 + 1 + 2 * 2 + 1 = 7 requests.
TEST_F(RoomsTest, MoveCarriesNamesLineAndWakeUpsInOrder) {
  Confirmed("checkin 401 \"Željko\" \"Šimić\"");
  Confirmed("disable 401");
  Confirmed("wakeup 401 2030-05-02 07:00");
  Confirmed("wakeup 401 2030-05-01 06:30");
  // A request for a room outside the move, queued only for its id: whatever has a higher id was
  // queued by the move.
  const long last = Queue("enable 777");
  RoomActionResult plan = QueueMove(queue_, reader_, "401", "402");
  ASSERT_TRUE(plan) << plan.message;
  ASSERT_EQ(plan.requests.size(), 7u);
  // The plan returned carries the ids the queue gave, consecutive from last + 1 to last + 7 in the
  // order of the plan.
  for (std::size_t i = 0; i < plan.requests.size(); ++i)
    EXPECT_EQ(plan.requests[i].id, last + 1 + static_cast<long>(i));
  // Read back from the store, where the names are in UTF-8. The wake-ups go out by their time, not
  // in the order they were asked for.
  EXPECT_EQ(Queued(last), (std::vector<std::string>{
                              "checkin 402 Željko Šimić",
                              "disable 402",
                              "wakeup 402 2030-05-01T06:30:00",
                              "cancel-wakeup 401 2030-05-01T06:30:00",
                              "wakeup 402 2030-05-02T07:00:00",
                              "cancel-wakeup 401 2030-05-02T07:00:00",
                              "checkout 401",
                          }));
  // The driver gets the names in cp1250, as from the command parser.
  EXPECT_EQ(plan.requests[0].firstName, "\x8E"
                                        "eljko");
  // Index 2 is the first wake-up, after the check-in and the disable. It must carry a valid date
  // as well as the text compared above.
  EXPECT_NE(plan.requests[2].wakeUpDate.status, DateTimeInvalid);
  // The new room is occupied from now on: the same move again is refused.
  EXPECT_EQ(rooms::PlanMove(reader_, "401", "402", kNow).error, rooms::PlanError::NewOccupied);
}

// No enable or disable was ever confirmed for the room, so its line is Unknown and the plan does
// not guess one: the check-in and the check-out are all it holds.
TEST_F(RoomsTest, MoveWithTheLineUnknownSendsNoLineCommand) {
  Confirmed("checkin 403 Ana");
  rooms::Plan plan = rooms::PlanMove(reader_, "403", "404", kNow);
  ASSERT_TRUE(plan) << plan.message;
  EXPECT_EQ(Lines(plan.requests), (std::vector<std::string>{"checkin 404", "checkout 403"}));
}

TEST_F(RoomsTest, RefusedMovesQueueNothing) {
  Confirmed("checkin 405 Ana");
  Confirmed("checkin 406 Ivo");
  const struct {
    const char *from, *to;
    rooms::PlanError error;
    const char* sentence;
  } kCases[] = {
      {"405", "405", rooms::PlanError::SameRoom, "a guest is moved to another room, not to 405 itself"},
      {"407", "408", rooms::PlanError::OldVacant, "room 407 is vacant: there is no guest to move"},
      {"405", "406", rooms::PlanError::NewOccupied, "room 406 is occupied: check its guest out first"},
  };
  for (const auto& c : kCases) {
    // PlanMove is given the reader and no queue, so the cases leave the store as it is and do not
    // affect one another.
    rooms::Plan plan = rooms::PlanMove(reader_, c.from, c.to, kNow);
    EXPECT_EQ(plan.error, c.error) << c.from << " " << c.to;
    EXPECT_EQ(plan.message, c.sentence);
    EXPECT_TRUE(plan.requests.empty());
  }
  // Through the queue too: refused there, nothing reaches the store.
  const long last = Queue("enable 777");
  EXPECT_EQ(QueueMove(queue_, reader_, "405", "406").error, rooms::PlanError::NewOccupied);
  EXPECT_TRUE(Queued(last).empty());
}

// Room 501 needs its check-in, its line and one wake-up of three: that of 2 May 2030 was cancelled
// and that of 2020 is past. Room 502 is vacant again and gets nothing, not even its old disable.
TEST_F(RoomsTest, ResyncSendsExactlyWhatOccupiedRoomsNeed) {
  Confirmed("checkin 501 Ana");
  Confirmed("enable 501");
  Confirmed("wakeup 501 2030-05-01 06:30");
  Confirmed("wakeup 501 2030-05-02 06:30");
  Confirmed("cancel-wakeup 501 2030-05-02 06:30");
  Confirmed("wakeup 501 2020-05-02 06:30");  // past
  Confirmed("checkin 502 Ivo");
  Confirmed("disable 502");
  Confirmed("checkout 502");
  Confirmed("checkin 503 Eva");
  Queue("wakeup 503 2030-05-01 07:00");  // not yet confirmed: goes out by itself
  rooms::Plan all = rooms::PlanResync(reader_, "", kNow);
  ASSERT_TRUE(all) << all.message;
  EXPECT_EQ(Lines(all.requests), (std::vector<std::string>{"checkin 501", "enable 501",
                                                           "wakeup 501 2030-05-01T06:30:00", "checkin 503"}));
  // Lines leaves the names out, so the guest's name is checked here.
  EXPECT_EQ(all.requests[0].firstName, "Ana");
  rooms::Plan one = rooms::PlanResync(reader_, "503", kNow);
  EXPECT_EQ(Lines(one.requests), std::vector<std::string>{"checkin 503"});
  rooms::Plan vacant = rooms::PlanResync(reader_, "502", kNow);
  EXPECT_EQ(vacant.error, rooms::PlanError::NotOccupied);
  EXPECT_EQ(vacant.message, "room 502 is vacant: nothing to send again");
}

// A guest whose check-out waits in the queue is leaving: the resync's
// check-in would go out after that check-out and check them in again, so
// that the exchange opened their line and the store tied the room's next
// calls to them.  Their room is left out, and a resync of it alone refused.
TEST_F(RoomsTest, ResyncLeavesOutAGuestWhoseCheckOutWaits) {
  Confirmed("checkin 511 Ana");
  Confirmed("checkin 512 Ivo");
  Queue("checkout 512");  // not yet sent
  rooms::Plan all = rooms::PlanResync(reader_, "", kNow);
  ASSERT_TRUE(all) << all.message;
  EXPECT_EQ(Lines(all.requests), std::vector<std::string>{"checkin 511"});
  // The error is the same as for a vacant room, and only the message tells the two apart.
  rooms::Plan one = rooms::PlanResync(reader_, "512", kNow);
  EXPECT_EQ(one.error, rooms::PlanError::NotOccupied);
  EXPECT_EQ(one.message, "room 512's guest is being checked out: nothing to send again");
  EXPECT_TRUE(one.requests.empty());
  // A check-out of the guest before (queued ahead of this check-in) is no
  // departure of this one.
  Queue("checkout 513");
  Queue("checkin 513 Eva");
  // The check-in of 513 is itself still waiting, and the resync plans it all the same, unlike a
  // waiting wake-up.
  rooms::Plan next = rooms::PlanResync(reader_, "513", kNow);
  ASSERT_TRUE(next) << next.message;
  EXPECT_EQ(Lines(next.requests), std::vector<std::string>{"checkin 513"});
}

// A room is listed for what holds now, not for its history: 601 drops out after its check-out,
// while 603, with no guest, is listed for its waiting request alone.
TEST_F(RoomsTest, ListingHoldsTheRoomsWithState) {
  Confirmed("checkin 601 Ana");
  Confirmed("checkout 601");
  Confirmed("checkin 602 Ivo");
  Queue("enable 603");
  rooms::ReadError error;
  // Starts as true, so that the check below shows that All sets it.
  bool truncated = true;
  std::optional<std::vector<rooms::RoomState>> all = reader_.All(error, truncated, kNow);
  ASSERT_TRUE(all) << error.message;
  EXPECT_FALSE(truncated);
  std::vector<std::string> names;
  for (const rooms::RoomState& state : *all) names.push_back(state.room);
  EXPECT_EQ(names, (std::vector<std::string>{"602", "603"}));
}

// A year of wake-up statuses (two for each wake-up rung) must not make the
// listing of the rooms slower: each wake-up still to ring is looked up
// among its room's statuses, not among every status the exchange sent.
TEST_F(RoomsTest, AListingsWorkDoesNotGrowWithTheYearsWakeUpStatuses) {
  for (int room = 801; room <= 830; ++room) {
    Confirmed("checkin " + std::to_string(room) + " Ana");
    Confirmed("wakeup " + std::to_string(room) + " 2030-05-01 06:30");
  }
  // Must come before the reader: the counter is attached to a connection as it opens, so the
  // fixture's own connections, opened earlier, are not counted.
  fixtures::SqlWork work;
  rooms::RoomReader reader(dir_.File("store.db"));
  auto listing = [&] {
    rooms::ReadError error;
    bool truncated = false;
    // Each listing starts from zero. This also drops the steps of the bulk insert below, whose
    // connection opens while the counter lives and is counted too.
    work.Reset();
    std::optional<std::vector<rooms::RoomState>> all = reader.All(error, truncated, kNow);
    EXPECT_TRUE(all) << error.message;
    EXPECT_EQ(all ? all->size() : 0u, 30u);
    for (const rooms::RoomState& state : all.value_or(std::vector<rooms::RoomState>{}))
      EXPECT_EQ(state.wakeUps.size(), 1u) << state.room;
    return work.Steps();
  };
  const std::int64_t small = listing();
  {
    Reader db(dir_.File("store.db"));
    // The rows i = 0 to 39999 are spread over the same 30 rooms, about 1,333 to each. Their
    // wake-up is one of 2026, so that the one of 2030 stays still to ring in every room.
    ASSERT_EQ(db.Exec("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
                      "INSERT INTO wakeup_status (received_at, code, time, time_status, wake_up, wake_up_status, "
                      "room, text) SELECT '2026-06-01T07:00:00', CASE i % 2 WHEN 0 THEN '14' ELSE '22' END, NULL, "
                      "'invalid', '2026-06-01T07:00:00', 'valid', CAST(801 + i % 30 AS TEXT), '' FROM n"),
              SQLITE_OK);
  }
  const std::int64_t large = listing();
  // Twice the work and 100 steps more are allowed, so that a small first count does not make the
  // bound too tight. A step is 100 instructions, so reading all 40,000 rows for each of the 30
  // wake-ups would take at least 12,000 steps.
  EXPECT_LT(large, 2 * small + 100) << "the listing's work went from " << small << " to " << large
                                    << " with 40,000 wake-up statuses more";
}

// Built by hand, without a store. Quotes and backslashes within a name are written with a
// backslash before them, so that the first bare quote after the opening one ends the name.
TEST(RoomListingTest, ANameEndsWhereItsClosingQuoteIs) {
  rooms::RoomState state;
  state.room = "701";
  state.guest = rooms::Guest{"Ana \"Anči\"", "Back\\slash", 4, "2026-12-24T20:05:14"};
  state.line = rooms::Line::Barred;
  state.wakeUps.push_back({5, "2030-03-15T06:30:00"});
  EXPECT_EQ(RoomDetail(state),
            "701 occupied guest \"Ana \\\"Anči\\\"\" \"Back\\\\slash\" check-in 4 at 2026-12-24T20:05:14 line barred "
            "wake-ups 1 pending 0\n"
            "  wake-up 2030-03-15T06:30:00 (request 5)\n");
}

// The room rules are tried at their edges: 17 characters are one too many, and the empty quoted
// word is too short. The quotes around "1 02" keep it one word, so that the blank is refused by
// the rule for rooms and not by the count of words.
TEST(RoomCommandsTest, ParsedWithTheRoomRules) {
  const struct {
    const char* line;
    ParseResult result;
    const char *room, *to, *error;
  } kCases[] = {
      {"rooms", ParseResult::Rooms, "", "", ""},
      {"rooms 101", ParseResult::Rooms, "101", "", ""},
      {"move 101 A-2_b", ParseResult::Move, "101", "A-2_b", ""},
      {"resync", ParseResult::Resync, "", "", ""},
      {"resync 7", ParseResult::Resync, "7", "", ""},
      {"rooms 101 102", ParseResult::Error, "", "", "usage: rooms [ROOM]"},
      {"move 101", ParseResult::Error, "", "", "usage: move ROOM TO"},
      {"move 101 102 103", ParseResult::Error, "", "", "usage: move ROOM TO"},
      {"resync 1 2", ParseResult::Error, "", "", "usage: resync [ROOM]"},
      {"move 101 \"1 02\"", ParseResult::Error, "", "", "a room holds only letters, digits, '-' and '_': '1 02'"},
      {"move 12345678901234567 1", ParseResult::Error, "", "", "a room is 1 to 16 characters"},
      {"rooms \"\"", ParseResult::Error, "", "", "a room is 1 to 16 characters"},
  };
  for (const auto& c : kCases) {
    FrontOfficeRequest request;
    RoomCommand rooms;
    std::string error;
    EXPECT_EQ(ParseCommand(c.line, request, rooms, error), c.result) << c.line;
    EXPECT_EQ(error, c.error) << c.line;
    // After an error only the message counts; the empty rooms in those rows are not compared.
    if (c.result == ParseResult::Error) continue;
    EXPECT_EQ(rooms.room, c.room) << c.line;
    EXPECT_EQ(rooms.to, c.to) << c.line;
  }
}

}  // namespace
}  // namespace kelvaro::host
