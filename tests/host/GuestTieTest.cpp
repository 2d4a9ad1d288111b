// Each call is tied, as it is written, to the guest checked into its room
// at the moment the host got it (received_at), or marked vacant with the
// room's last guest and when that guest left: a charge that comes after
// the check-out is flagged, never put on the next guest's bill.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PostingFixtures.h"
#include "store/Schema.h"
#include "store/Store.h"

namespace kelvaro::host {
namespace {

using namespace fixtures;

// guest, check-in id, names, left_at of each call in id order.
std::vector<std::string> Ties(Reader& reader) {
  return reader.Column(
      "SELECT called_number || ' ' || guest || ' ' || ifnull(guest_check_in, '-') || ' ' || "
      "ifnull(guest_first_name || ' ' || guest_second_name, '-') || ' ' || ifnull(guest_left_at, '-') "
      "FROM calls ORDER BY id");
}

// The stays of one scenario, written as the host writes them, then a call
// at each moment; each case names what the call must be tied to.
TEST(GuestTieTest, ACallBelongsToTheGuestInTheRoomAtItsReceipt) {
  TempDir dir;
  std::vector<std::string> told;
  const std::string path = dir.File("s.db");
  {
    Store store(QuietOptions(path, &told));
    // 201: Ana from 10:00, her check-out confirmed at 12:00.
    store.Post(QueuedAt("2026-12-20T10:00:00", 1, "checkin", "201", "Ana", "Horvat"));
    store.Post(CallAt("2026-12-20T11:00:00", "201", "occupied"));
    store.Post(QueuedAt("2026-12-20T11:59:00", 2, "checkout", "201"));
    store.Post(CallAt("2026-12-20T11:59:30", "201", "checkout-queued"));   // not yet confirmed: still Ana's
    store.Post(FinishedAt("2026-12-20T12:00:00", 2, "checkout", "201", "confirmed"));
    store.Post(CallAt("2026-12-20T12:00:00", "201", "same-second-after"));  // written after the check-out
    store.Post(CallAt("2026-12-20T13:00:00", "201", "late"));
    // 202: Ivo, whose check-out the exchange refused: still his room.
    store.Post(QueuedAt("2026-12-20T10:00:00", 3, "checkin", "202", "Ivo", "Kovač"));
    store.Post(QueuedAt("2026-12-20T11:00:00", 4, "checkout", "202"));
    store.Post(FinishedAt("2026-12-20T11:00:01", 4, "checkout", "202", "refused"));
    store.Post(CallAt("2026-12-20T11:30:00", "202", "refused-checkout"));
    // 203: nobody ever.
    store.Post(CallAt("2026-12-20T11:30:00", "203", "never"));
    // 201 again: Eva checks in at 14:00; a call at 14:30 is hers.
    store.Post(QueuedAt("2026-12-20T14:00:00", 5, "checkin", "201", "Eva", "Marić"));
    store.Post(CallAt("2026-12-20T14:30:00", "201", "next-guest"));
    // A call the host got at 13:30, before Eva, written only now (an
    // import, a spool file replayed late): Ana's late call, not Eva's.
    store.Post(CallAt("2026-12-20T13:30:00", "201", "received-before-next"));
  }
  Reader reader(path);
  EXPECT_EQ(Ties(reader), (std::vector<std::string>{
                              "occupied occupied 1 Ana Horvat -",
                              "checkout-queued occupied 1 Ana Horvat -",
                              "same-second-after vacant 1 Ana Horvat 2026-12-20T12:00:00",
                              "late vacant 1 Ana Horvat 2026-12-20T12:00:00",
                              "refused-checkout occupied 3 Ivo Kovač -",
                              "never vacant - - -",
                              "next-guest occupied 5 Eva Marić -",
                              "received-before-next vacant 1 Ana Horvat 2026-12-20T12:00:00",
                          }));
}

// A move is the check-in of the new room, then the check-out of the old:
// between the two the guest is in both, after it only in the new one.
TEST(GuestTieTest, AMovedGuestsCallsFollowThemToTheNewRoom) {
  TempDir dir;
  std::vector<std::string> told;
  const std::string path = dir.File("s.db");
  {
    Store store(QuietOptions(path, &told));
    store.Post(QueuedAt("2026-12-20T10:00:00", 1, "checkin", "301", "Ana", "Horvat"));
    store.Post(QueuedAt("2026-12-20T12:00:00", 2, "checkin", "302", "Ana", "Horvat"));
    store.Post(QueuedAt("2026-12-20T12:00:00", 3, "checkout", "301"));
    store.Post(CallAt("2026-12-20T12:00:01", "301", "old-before-checkout"));
    store.Post(CallAt("2026-12-20T12:00:01", "302", "new-at-once"));
    store.Post(FinishedAt("2026-12-20T12:00:02", 3, "checkout", "301", "confirmed"));
    store.Post(CallAt("2026-12-20T12:05:00", "301", "old-after"));
    store.Post(CallAt("2026-12-20T12:05:00", "302", "new-after"));
  }
  Reader reader(path);
  EXPECT_EQ(Ties(reader), (std::vector<std::string>{
                              "old-before-checkout occupied 1 Ana Horvat -",
                              "new-at-once occupied 2 Ana Horvat -",
                              "old-after vacant 1 Ana Horvat 2026-12-20T12:00:02",
                              "new-after occupied 2 Ana Horvat -",
                          }));
}

// The spool file of an earlier run holds a call the host got while Ana was
// in; before it is replayed, Ana left and Eva checked in.  The replay ties
// the call by its received_at: Ana's, never Eva's.
TEST(GuestTieTest, ACallReplayedFromTheSpoolAfterTheNextCheckInStaysTheEarlierGuests) {
  TempDir dir;
  std::vector<std::string> told;
  const std::string path = dir.File("s.db");
  const std::string otherSpool = dir.File("other.spool");
  {
    Store store(QuietOptions(path, &told));
    store.Post(QueuedAt("2026-12-20T10:00:00", 1, "checkin", "201", "Ana", "Horvat"));
  }
  {
    // Another writer holds the store: the call goes to the spool file, and
    // stays there when the host stops.
    StoreOptions options = QuietOptions(path, &told);
    options.busyTimeoutMs = 10;
    Store store(options);
    Reader locker(path);
    ASSERT_EQ(locker.Exec("BEGIN IMMEDIATE"), SQLITE_OK);
    store.Post(CallAt("2026-12-20T11:00:00", "201", "spooled"));
    ASSERT_EQ(store.Status().spoolFiled, 1u);
    store.Close();
    ASSERT_EQ(locker.Exec("ROLLBACK"), SQLITE_OK);
  }
  {
    // Meanwhile a host with a spool file of its own checks Ana out and Eva in.
    StoreOptions options = QuietOptions(path, &told);
    options.spoolPath = otherSpool;
    Store store(options);
    store.Post(QueuedAt("2026-12-20T12:00:00", 2, "checkout", "201"));
    store.Post(FinishedAt("2026-12-20T12:00:05", 2, "checkout", "201", "confirmed"));
    store.Post(QueuedAt("2026-12-20T13:00:00", 3, "checkin", "201", "Eva", "Marić"));
  }
  {
    Store store(QuietOptions(path, &told));  // replays the spool file at its start
    EXPECT_EQ(store.Status().spoolFiled, 0u);
  }
  Reader reader(path);
  EXPECT_EQ(Ties(reader), (std::vector<std::string>{"spooled occupied 1 Ana Horvat -"}));
}

// The schema step that brings in the posting queue, found by what it
// creates (its number changes as steps are added).
int PostingStep() {
  for (int n = 1; n <= CurrentSchemaVersion(); ++n)
    if (std::string(SchemaStep(n)).find("CREATE TABLE stays") != std::string::npos) return n;
  return 0;
}

// A file of the release before: its calls are tied as far as its requests'
// history goes, and closed as resolved "before the posting queue" (they
// were billed from the file), its duplicates marked duplicate.
TEST(GuestTieTest, CallsOfAnEarlierReleaseAreTiedByTheHistoryAndClosed) {
  TempDir dir;
  const std::string path = dir.File("old.db");
  const int step = PostingStep();
  ASSERT_GT(step, 1);
  {
    Reader old(path);
    ASSERT_EQ(old.Exec("PRAGMA journal_mode = WAL"), SQLITE_OK);
    for (int n = 1; n < step; ++n) ASSERT_EQ(old.Exec(SchemaStep(n)), SQLITE_OK) << n;
    ASSERT_EQ(old.Exec("PRAGMA user_version = " + std::to_string(step - 1)), SQLITE_OK);
    ASSERT_EQ(old.Exec(R"sql(
INSERT INTO requests (id, queued_at, command, code, room, first_name, second_name, outcome, finished_at) VALUES
  (1, '2026-01-01T10:00:00', 'checkin', '76', '101', 'Ana', 'Horvat', 'confirmed', '2026-01-01T10:00:01'),
  (2, '2026-01-02T09:00:00', 'checkout', '77', '101', '', '', 'refused', '2026-01-02T09:00:01'),
  (3, '2026-01-02T10:00:00', 'checkout', '77', '101', '', '', 'confirmed', '2026-01-02T10:00:01'),
  (4, '2026-01-03T10:00:00', 'checkin', '76', '101', 'Eva', 'Marić', NULL, NULL);
INSERT INTO calls (received_at, code, room, start_status, called_number, charge, impulses, duplicate) VALUES
  ('2026-01-01T09:00:00', 105, '101', 'valid', 'before-ana', 1, 1, 0),
  ('2026-01-02T09:30:00', 105, '101', 'valid', 'ana', 1, 1, 0),
  ('2026-01-02T09:30:00', 105, '101', 'valid', 'ana', 1, 1, 1),
  ('2026-01-02T11:00:00', 105, '101', 'valid', 'late', 1, 1, 0),
  ('2026-01-03T11:00:00', 105, '101', 'valid', 'eva', 1, 1, 0);
)sql"),
              SQLITE_OK);
  }
  std::vector<std::string> told;
  { Store store(QuietOptions(path, &told)); }
  Reader reader(path);
  EXPECT_EQ(Ties(reader), (std::vector<std::string>{
                              "before-ana vacant - - -",
                              "ana occupied 1 Ana Horvat -",
                              "ana occupied 1 Ana Horvat -",
                              "late vacant 1 Ana Horvat 2026-01-02T10:00:01",
                              "eva occupied 4 Eva Marić -",
                          }));
  EXPECT_EQ(reader.Column("SELECT posting_state || ' ' || ifnull(posting_note, '-') FROM calls ORDER BY id"),
            (std::vector<std::string>{"resolved before the posting queue", "resolved before the posting queue",
                                      "duplicate -", "resolved before the posting queue",
                                      "resolved before the posting queue"}));
  EXPECT_EQ(reader.Column("SELECT check_in_request || ' ' || ifnull(checked_out_at, 'in') FROM stays ORDER BY 1"),
            (std::vector<std::string>{"1 2026-01-02T10:00:01", "4 in"}));
  // A change of state is an audit row, not the upgrade's.
  EXPECT_EQ(reader.Value("SELECT count(*) FROM posting_changes"), "0");
}

}  // namespace
}  // namespace kelvaro::host
