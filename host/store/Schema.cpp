#include "store/Schema.h"

#include <sqlite3.h>

#include <iterator>

namespace kelvaro::host {
namespace {

// Times are local, written "YYYY-MM-DDTHH:MM:SS" (as in the JSON records),
// so that they sort as text and SQLite's date functions read them.
const char* const kSteps[] = {
    // 1: the first release's tables.
    R"sql(
CREATE TABLE calls (
  id            INTEGER PRIMARY KEY,
  received_at   TEXT NOT NULL,
  code          INTEGER NOT NULL,
  room          TEXT NOT NULL,
  start         TEXT,
  start_status  TEXT NOT NULL CHECK (start_status IN ('valid', 'invalid')),
  duration      INTEGER,
  called_number TEXT NOT NULL,
  charge        REAL NOT NULL,
  impulses      INTEGER NOT NULL,
  duplicate     INTEGER NOT NULL DEFAULT 0 CHECK (duplicate IN (0, 1))
);
-- A call is the same call when these agree; only its first copy is not a
-- duplicate, and the index says which one that is.
CREATE UNIQUE INDEX calls_once
  ON calls (room, ifnull(start, ''), ifnull(duration, -1), called_number, charge)
  WHERE duplicate = 0;
CREATE TABLE room_status (
  id          INTEGER PRIMARY KEY,
  received_at TEXT NOT NULL,
  code        TEXT NOT NULL,
  time        TEXT,
  time_status TEXT NOT NULL,
  room        TEXT NOT NULL,
  employer    TEXT NOT NULL,
  status      TEXT NOT NULL
);
CREATE TABLE wakeup_status (
  id             INTEGER PRIMARY KEY,
  received_at    TEXT NOT NULL,
  code           TEXT NOT NULL,
  time           TEXT,
  time_status    TEXT NOT NULL,
  wake_up        TEXT,
  wake_up_status TEXT NOT NULL,
  room           TEXT NOT NULL,
  text           TEXT NOT NULL
);
CREATE TABLE requests (
  id          INTEGER PRIMARY KEY,
  queued_at   TEXT NOT NULL,
  command     TEXT NOT NULL,
  code        TEXT NOT NULL,
  room        TEXT NOT NULL,
  first_name  TEXT NOT NULL DEFAULT '',
  second_name TEXT NOT NULL DEFAULT '',
  wake_up     TEXT,
  outcome     TEXT,
  error       TEXT,
  error_code  TEXT,
  finished_at TEXT
);
CREATE TABLE guests (
  room             TEXT PRIMARY KEY,
  first_name       TEXT NOT NULL,
  second_name      TEXT NOT NULL,
  check_in_request INTEGER NOT NULL,
  checked_in_at    TEXT NOT NULL
);
CREATE TABLE event_log (
  id     INTEGER PRIMARY KEY,
  time   TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('driver', 'host')),
  text   TEXT NOT NULL
);
CREATE TABLE link_changes (
  id    INTEGER PRIMARY KEY,
  time  TEXT NOT NULL,
  state TEXT NOT NULL CHECK (state IN ('up', 'down'))
);
)sql",
    // 2: events got levels; the requests still to send got an index.  The
    // calls get none beyond their unique key: every index is one more page
    // forced to disk with each call, and a year of a hotel's calls is
    // scanned in milliseconds.
    R"sql(
ALTER TABLE event_log ADD COLUMN level TEXT NOT NULL DEFAULT 'info'
  CHECK (level IN ('debug', 'info', 'warning', 'error'));
CREATE INDEX requests_pending ON requests (id) WHERE outcome IS NULL OR outcome = 'not-sent-at-stop';
)sql",
    // 3: the unique key takes in every field the exchange sends for a call,
    // the impulses and the start's status too: two real calls that differ
    // in their impulses alone were one call and a duplicate.  The new key
    // is finer than the old one, so the originals stay unique under it.  A
    // row marked duplicate that no longer pairs with an original becomes
    // one; of several such rows with one key the first by id does, the
    // others stay its duplicates (OR IGNORE leaves the rows that would
    // break the key as they are, and the scan goes in the order of id).
    R"sql(
DROP INDEX calls_once;
CREATE UNIQUE INDEX calls_once
  ON calls (room, ifnull(start, ''), start_status, ifnull(duration, -1), called_number, charge, impulses)
  WHERE duplicate = 0;
UPDATE OR IGNORE calls SET duplicate = 0 WHERE duplicate = 1;
)sql",
    // 4: the records files an import has taken, by a hash of their bytes,
    // so that the same file imported again adds nothing.
    R"sql(
CREATE TABLE imported_files (
  sha256      TEXT PRIMARY KEY,   -- SHA-256 of the file's bytes, lower-case hex
  name        TEXT NOT NULL,      -- the file's name as the import was given it
  imported_at TEXT NOT NULL,
  records     INTEGER NOT NULL,   -- the records the file holds
  added       INTEGER NOT NULL    -- of those, the ones the store did not have yet
);
)sql",
    // 5: how far each spool file has been replayed into the store: the
    // byte offset after the last record applied, written in the same
    // transaction as the records, so that a crash replays none twice.
    R"sql(
CREATE TABLE spool_replayed (
  spool   TEXT PRIMARY KEY,
  through INTEGER NOT NULL
);
)sql",
    // 6: a request an HTTP client sent with an Idempotency-Key keeps the
    // key and a hash of its canonical body: the same key again finds the
    // request (and the hash tells a repeat from another body).
    R"sql(
ALTER TABLE requests ADD COLUMN idempotency_key TEXT;
ALTER TABLE requests ADD COLUMN body_hash TEXT;
CREATE UNIQUE INDEX requests_idempotency ON requests (idempotency_key) WHERE idempotency_key IS NOT NULL;
)sql",
    // 7: a room's requests by room, for its state (the last confirmed line
    // command, its wake-ups): read for every room at once, a scan each
    // would cost the rooms times the requests.  Requests are few beside
    // calls, so the page it adds to each request's commit is cheap.
    R"sql(
CREATE INDEX requests_room ON requests (room, id);
)sql",
    // 8: the posting queue and the guest each call belongs to.
    //
    // The posting state lives in the calls row itself: a call is written
    // once with its state, and posting it updates that one row, so that a
    // call's commit still writes only its row and its unique key.  Each
    // change is kept in posting_changes with the client that made it.
    //
    // The guest comes from the stays, one row for each check-in with the
    // moment the exchange confirmed its check-out: the guests table keeps
    // only who is in now, and a call may reach the store from the spool
    // file or an import long after its receipt, so it is tied by its own
    // received_at, not by what the guests table holds when it is written.
    //
    // The stays are rebuilt from the requests' history, and the calls
    // already stored tied by it as far as it goes (a room with no check-in
    // in the history is vacant with no last guest).  Those calls are
    // closed as resolved "before the posting queue": an operator upgrading
    // has billed them already, by reading the file, and a billing client
    // started on the queue must not bill a year of calls again.
    R"sql(
CREATE TABLE stays (
  check_in_request  INTEGER PRIMARY KEY,  -- the check-in's id in requests
  room              TEXT NOT NULL,
  first_name        TEXT NOT NULL,
  second_name       TEXT NOT NULL,
  checked_in_at     TEXT NOT NULL,        -- when the check-in was queued
  check_out_request INTEGER,              -- the check-out the exchange confirmed
  checked_out_at    TEXT                  -- when it confirmed it; null while the guest is in
);
CREATE INDEX stays_of_room ON stays (room, checked_in_at);
INSERT INTO stays (check_in_request, room, first_name, second_name, checked_in_at)
  SELECT id, room, first_name, second_name, queued_at FROM requests WHERE command = 'checkin';
UPDATE stays SET
  check_out_request = (SELECT min(r.id) FROM requests r WHERE r.command = 'checkout' AND r.outcome = 'confirmed'
                         AND r.room = stays.room AND r.id > stays.check_in_request),
  checked_out_at = (SELECT r.finished_at FROM requests r WHERE r.command = 'checkout' AND r.outcome = 'confirmed'
                      AND r.room = stays.room AND r.id > stays.check_in_request ORDER BY r.id LIMIT 1);

CREATE TABLE posting_changes (
  id         INTEGER PRIMARY KEY,
  call       INTEGER NOT NULL,   -- calls.id
  time       TEXT NOT NULL,
  client     TEXT NOT NULL,      -- the client that made the change, as it named itself
  old_state  TEXT NOT NULL,
  new_state  TEXT NOT NULL,
  reference  TEXT,               -- posted: the billing system's reference
  reason     TEXT,               -- failed: why
  note       TEXT                -- resolved: the note
);
CREATE INDEX posting_changes_of_call ON posting_changes (call);

ALTER TABLE calls ADD COLUMN posting_state TEXT NOT NULL DEFAULT 'waiting'
  CHECK (posting_state IN ('waiting', 'posted', 'failed', 'resolved', 'duplicate'));
ALTER TABLE calls ADD COLUMN posting_reference TEXT;
ALTER TABLE calls ADD COLUMN posted_at TEXT;
ALTER TABLE calls ADD COLUMN posting_reason TEXT;
ALTER TABLE calls ADD COLUMN posting_note TEXT;
ALTER TABLE calls ADD COLUMN guest TEXT NOT NULL DEFAULT 'unknown'
  CHECK (guest IN ('occupied', 'vacant', 'unknown'));
ALTER TABLE calls ADD COLUMN guest_check_in INTEGER;
ALTER TABLE calls ADD COLUMN guest_first_name TEXT;
ALTER TABLE calls ADD COLUMN guest_second_name TEXT;
ALTER TABLE calls ADD COLUMN guest_left_at TEXT;

UPDATE calls SET
  posting_state = CASE duplicate WHEN 1 THEN 'duplicate' ELSE 'resolved' END,
  posting_note = CASE duplicate WHEN 1 THEN NULL ELSE 'before the posting queue' END;
UPDATE calls SET guest_check_in =
  (SELECT check_in_request FROM stays WHERE stays.room = calls.room AND stays.checked_in_at <= calls.received_at
    ORDER BY checked_in_at DESC, check_in_request DESC LIMIT 1);
UPDATE calls SET (guest, guest_first_name, guest_second_name, guest_left_at) =
  (SELECT CASE WHEN s.checked_out_at <= calls.received_at THEN 'vacant' ELSE 'occupied' END,
          s.first_name, s.second_name,
          CASE WHEN s.checked_out_at <= calls.received_at THEN s.checked_out_at END
     FROM stays s WHERE s.check_in_request = calls.guest_check_in)
  WHERE guest_check_in IS NOT NULL;
UPDATE calls SET guest = 'vacant' WHERE guest_check_in IS NULL;
)sql",

    // 9: the calls by posting state in id order, for the lists of one
    // state (the waiting ones for billing, the failed ones for the front
    // desk) and the counts by state, which would otherwise read every call
    // ever posted.
    R"sql(
CREATE INDEX calls_by_posting_state ON calls (posting_state, id);
)sql",

    // 10: the wake-up statuses by room and wake-up, for a room's wake-ups
    // still to ring: each one is looked for among the statuses of its own
    // room and time, where a listing of the rooms read every status of
    // the year once for each wake-up.  Statuses come a few a room a day,
    // so the page each one adds is cheap.
    R"sql(
CREATE INDEX wakeup_status_of_room ON wakeup_status (room, wake_up);
)sql",
};

bool Exec(sqlite3* db, const char* sql, std::string& error) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
  error = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return false;
}

int UserVersion(sqlite3* db) {
  sqlite3_stmt* statement = nullptr;
  int version = -1;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    version = sqlite3_column_int(statement, 0);
  sqlite3_finalize(statement);
  return version;
}

std::string NewerText(int version) {
  return "the store has schema version " + std::to_string(version) + ", newer than this program's " +
         std::to_string(static_cast<int>(std::size(kSteps)));
}

}  // namespace

int CurrentSchemaVersion() { return static_cast<int>(std::size(kSteps)); }

const char* SchemaStep(int n) { return n >= 1 && n <= CurrentSchemaVersion() ? kSteps[n - 1] : nullptr; }

int NewerSchemaVersion(sqlite3* db, std::string& error) {
  const int version = UserVersion(db);
  if (version <= CurrentSchemaVersion()) return 0;
  error = NewerText(version);
  return version;
}

bool MigrateSchema(sqlite3* db, std::string& error) {
  for (;;) {
    // The version is read again inside each step's write transaction: a
    // second host opening the same file at the same moment then runs no
    // step twice.
    if (!Exec(db, "BEGIN IMMEDIATE", error)) return false;
    const int version = UserVersion(db);
    if (version < 0) {
      error = sqlite3_errmsg(db);
      Exec(db, "ROLLBACK", error);
      return false;
    }
    if (version > CurrentSchemaVersion()) {
      Exec(db, "ROLLBACK", error);
      error = NewerText(version);
      return false;
    }
    if (version == CurrentSchemaVersion()) return Exec(db, "COMMIT", error);
    std::string bump = "PRAGMA user_version = " + std::to_string(version + 1);
    if (!Exec(db, kSteps[version], error) || !Exec(db, bump.c_str(), error) || !Exec(db, "COMMIT", error)) {
      std::string ignored;
      Exec(db, "ROLLBACK", ignored);
      error = "schema step " + std::to_string(version + 1) + ": " + error;
      return false;
    }
  }
}

}  // namespace kelvaro::host
