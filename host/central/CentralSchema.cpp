/*
 * Brings the centre's database up to the last entry of kSteps and makes property roles in it.
 * MigrateCentral first commits the schema and its version table, then takes one step per
 * transaction: lock, read the version, run the next step, record it, commit. AddProperty takes the
 * same lock, so it never overlaps a migration, and it calls a function that the first step
 * creates, so the migration must have succeeded before it. Failures come back as false, -1 or an
 * empty string, with the reason in error.
 */
#include "central/CentralSchema.h"

#include <iterator>

#include "central/Pg.h"

namespace kelvaro::host::central {
namespace {

// Any number, the same for every program that changes the centre's schema.
const char kLock[] = "SELECT pg_advisory_xact_lock(7205195042)";

// Before the first step: the schema and the version table, so that the
// version can be read under the lock.
const char kBootstrap[] = R"sql(
CREATE SCHEMA IF NOT EXISTS kelvaro;
CREATE TABLE IF NOT EXISTS kelvaro.schema_version (
  version    integer PRIMARY KEY,
  applied_at timestamptz NOT NULL DEFAULT now()
);
)sql";

// Times stay the text each property wrote, its local time as
// "YYYY-MM-DDTHH:MM:SS": a property's value is kept as it is (nothing
// lost to a time zone the centre guesses), it sorts as text, and the views
// take the day as its first ten characters.  Each row is keyed by its
// property and its id in that property's store; the kind is its table.
const char* const kSteps[] = {
    // 1: the properties and their roles, the forwarded rows, the group's
    // views.
    R"sql(
DO $$
BEGIN
  -- Every property's role is a member of kelvaro_property; the group's
  -- readers are members of kelvaro_reader.  Roles are the cluster's: they
  -- may be there already from another database of the group.
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kelvaro_property') THEN
    CREATE ROLE kelvaro_property NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'kelvaro_reader') THEN
    CREATE ROLE kelvaro_reader NOLOGIN;
  END IF;
END $$;

CREATE TABLE kelvaro.properties (
  code     text PRIMARY KEY CHECK (code ~ '^[A-Za-z0-9_-]{1,40}$'),
  role     name NOT NULL UNIQUE,
  added_at timestamptz NOT NULL DEFAULT now()
);

-- The property whose role is logged in; NULL for any other role.
CREATE FUNCTION kelvaro.current_property() RETURNS text
  LANGUAGE sql STABLE SET search_path = pg_catalog
  AS $$ SELECT code FROM kelvaro.properties WHERE role = current_user $$;

CREATE TABLE kelvaro.calls (
  property          text NOT NULL REFERENCES kelvaro.properties (code),
  local_id          bigint NOT NULL,
  received_at       text NOT NULL,
  code              integer NOT NULL,
  room              text NOT NULL,
  start             text,
  start_status      text NOT NULL,
  duration          bigint,
  called_number     text NOT NULL,
  charge            double precision NOT NULL,
  impulses          bigint NOT NULL,
  duplicate         boolean NOT NULL,
  posting_state     text NOT NULL,
  posting_reference text,
  posted_at         text,
  posting_reason    text,
  posting_note      text,
  posting_change    bigint NOT NULL DEFAULT 0,  -- the property's last posting change this state reflects
  guest             text NOT NULL,
  guest_check_in    bigint,
  guest_first_name  text,
  guest_second_name text,
  guest_left_at     text,
  forwarded_at      timestamptz NOT NULL DEFAULT clock_timestamp(),
  PRIMARY KEY (property, local_id)
);
CREATE TABLE kelvaro.room_status (
  property    text NOT NULL REFERENCES kelvaro.properties (code),
  local_id    bigint NOT NULL,
  received_at text NOT NULL,
  code        text NOT NULL,
  time        text,
  time_status text NOT NULL,
  room        text NOT NULL,
  employer    text NOT NULL,
  status      text NOT NULL,
  PRIMARY KEY (property, local_id)
);
CREATE TABLE kelvaro.wakeup_status (
  property       text NOT NULL REFERENCES kelvaro.properties (code),
  local_id       bigint NOT NULL,
  received_at    text NOT NULL,
  code           text NOT NULL,
  time           text,
  time_status    text NOT NULL,
  wake_up        text,
  wake_up_status text NOT NULL,
  room           text NOT NULL,
  text           text NOT NULL,
  PRIMARY KEY (property, local_id)
);
-- A request is forwarded once its outcome is final.
CREATE TABLE kelvaro.requests (
  property    text NOT NULL REFERENCES kelvaro.properties (code),
  local_id    bigint NOT NULL,
  queued_at   text NOT NULL,
  command     text NOT NULL,
  code        text NOT NULL,
  room        text NOT NULL,
  first_name  text NOT NULL,
  second_name text NOT NULL,
  wake_up     text,
  outcome     text NOT NULL,
  error       text,
  error_code  text,
  finished_at text,
  PRIMARY KEY (property, local_id)
);
CREATE TABLE kelvaro.posting_changes (
  property  text NOT NULL REFERENCES kelvaro.properties (code),
  local_id  bigint NOT NULL,
  call      bigint NOT NULL,
  time      text NOT NULL,
  client    text NOT NULL,
  old_state text NOT NULL,
  new_state text NOT NULL,
  reference text,
  reason    text,
  note      text,
  PRIMARY KEY (property, local_id)
);
CREATE TABLE kelvaro.link_changes (
  property text NOT NULL REFERENCES kelvaro.properties (code),
  local_id bigint NOT NULL,
  time     text NOT NULL,
  state    text NOT NULL,
  PRIMARY KEY (property, local_id)
);

-- A property's role reads and writes its own rows only: another
-- property's rows are invisible to it, and a row it writes must be its
-- own.  It may insert rows and change a call's posting state, nothing
-- else, and never delete.  The group's readers read everything.
DO $$
DECLARE t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['calls', 'room_status', 'wakeup_status', 'requests', 'posting_changes', 'link_changes']
  LOOP
    EXECUTE format('ALTER TABLE kelvaro.%I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('CREATE POLICY own_rows ON kelvaro.%I TO kelvaro_property '
                   'USING (property = (SELECT kelvaro.current_property())) '
                   'WITH CHECK (property = (SELECT kelvaro.current_property()))', t);
    EXECUTE format('CREATE POLICY group_reads ON kelvaro.%I FOR SELECT TO kelvaro_reader USING (true)', t);
    EXECUTE format('GRANT SELECT, INSERT ON kelvaro.%I TO kelvaro_property', t);
    EXECUTE format('GRANT SELECT ON kelvaro.%I TO kelvaro_reader', t);
  END LOOP;
END $$;
GRANT UPDATE (posting_state, posting_reference, posted_at, posting_reason, posting_note, posting_change)
  ON kelvaro.calls TO kelvaro_property;
GRANT USAGE ON SCHEMA kelvaro TO kelvaro_property, kelvaro_reader;
GRANT SELECT ON kelvaro.properties, kelvaro.schema_version TO kelvaro_property, kelvaro_reader;
GRANT EXECUTE ON FUNCTION kelvaro.current_property() TO kelvaro_property, kelvaro_reader;

-- The role of a property, made by central-init.  The code is checked
-- here too, and the role's name is quoted as an identifier: nothing a
-- caller gives becomes SQL.
CREATE FUNCTION kelvaro.add_property(p_code text) RETURNS name
  LANGUAGE plpgsql SET search_path = pg_catalog
  AS $$
DECLARE
  r name := 'kelvaro_' || p_code;
BEGIN
  IF p_code IS NULL OR p_code !~ '^[A-Za-z0-9_-]{1,40}$' THEN
    RAISE EXCEPTION 'a property code is 1 to 40 letters, digits, - or _';
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = r) THEN
    EXECUTE format('CREATE ROLE %I LOGIN', r);
  END IF;
  EXECUTE format('GRANT kelvaro_property TO %I', r);
  INSERT INTO kelvaro.properties (code, role) VALUES (p_code, r) ON CONFLICT (code) DO NOTHING;
  RETURN r;
END $$;
REVOKE ALL ON FUNCTION kelvaro.add_property(text) FROM PUBLIC;

-- The group's views.  Duplicates (the exchange's second copy of a call)
-- are left out of the counts and sums.
CREATE VIEW kelvaro.calls_per_property_day AS
  SELECT property, substr(received_at, 1, 10) AS day, count(*) AS calls, sum(charge) AS charge,
         sum(duration) AS seconds
    FROM kelvaro.calls WHERE NOT duplicate GROUP BY property, substr(received_at, 1, 10);
CREATE VIEW kelvaro.calls_per_room_day AS
  SELECT property, room, substr(received_at, 1, 10) AS day, count(*) AS calls, sum(charge) AS charge,
         sum(duration) AS seconds
    FROM kelvaro.calls WHERE NOT duplicate GROUP BY property, room, substr(received_at, 1, 10);
-- Charges the billing has not taken yet, or refused, across the group.
CREATE VIEW kelvaro.charges_open AS
  SELECT property, local_id AS call, received_at, room, called_number, charge, posting_state, posting_reason,
         guest_first_name, guest_second_name
    FROM kelvaro.calls WHERE posting_state IN ('waiting', 'failed');
-- Wake-ups ordered that the exchange did not confirm (refused, unanswered,
-- not sent).
CREATE VIEW kelvaro.wakeups_unconfirmed AS
  SELECT property, local_id AS request, room, wake_up, queued_at, outcome, error, error_code, finished_at
    FROM kelvaro.requests WHERE command = 'wakeup' AND outcome <> 'confirmed';
-- How far each property has got: its newest call at the centre.
CREATE VIEW kelvaro.property_progress AS
  SELECT p.code AS property, count(c.local_id) AS calls, max(c.received_at) AS last_call_received,
         max(c.forwarded_at) AS last_forwarded_at
    FROM kelvaro.properties p LEFT JOIN kelvaro.calls c ON c.property = p.code GROUP BY p.code;
GRANT SELECT ON kelvaro.calls_per_property_day, kelvaro.calls_per_room_day, kelvaro.charges_open,
  kelvaro.wakeups_unconfirmed, kelvaro.property_progress TO kelvaro_reader;
)sql",
};

// Runs sql (no parameters: the text is this program's own) and says why
// when it fails.
bool Run(PGconn* conn, const char* sql, std::string& error) {
  // PQexec accepts several statements in one string, which kBootstrap and the steps need; libpq's
  // calls with parameters accept only one. It stops at the first statement that fails and returns
  // that result, so an early error is not hidden by later statements.
  PgResult result(PQexec(conn, sql));
  if (result.Ok()) return true;
  error = result.Error(conn);
  return false;
}

// The outcome is dropped so that the reason already held in error remains the one reported. If the
// connection is gone this fails too, and the server abandons the transaction by itself.
void Rollback(PGconn* conn) { PgResult ignored(PQexec(conn, "ROLLBACK")); }

// The highest version applied, 0 when none; -1 on failure.
int VersionIn(PGconn* conn, std::string& error) {
  // max over an empty table is NULL; coalesce makes it 0, so the query gives one row with a number
  // and std::stoi has digits to read. The table must exist, otherwise the query fails and the
  // result is -1.
  PgResult result = PgExec(conn, "SELECT coalesce(max(version), 0) FROM kelvaro.schema_version");
  if (!result.Ok()) {
    error = result.Error(conn);
    return -1;
  }
  return std::stoi(result.Text(0, 0));
}

}  // namespace

// The order must match Kinds() in the forwarder, which uses one index for both lists: it sets
// cursor_[k] from table k here and then reads the store's rows of kind k after that cursor. Index
// 4, for example, has to be posting_changes in both. A swap would apply one table's last id to
// another table's rows.
const char* const kCentralTables[6] = {"calls", "room_status", "wakeup_status", "requests", "posting_changes",
                                       "link_changes"};

// The version is the number of steps, so appending a step raises it by one. The entry at index v
// takes the centre from version v to v + 1.
int CentralSchemaVersion() { return static_cast<int>(std::size(kSteps)); }

// Takes no lock, so the answer may be out of date once it is returned. That is enough for a
// message or for the forwarder's check on connecting, but not for choosing which step to run.
int ReadCentralVersion(PGconn* conn, std::string& error) {
  // to_regclass gives NULL for a table that does not exist, where naming it in a query would be an
  // error. This tells a centre without the schema (0) from one that cannot be read (-1).
  PgResult exists = PgExec(conn, "SELECT to_regclass('kelvaro.schema_version') IS NOT NULL");
  if (!exists.Ok()) {
    error = exists.Error(conn);
    return -1;
  }
  if (exists.Text(0, 0) != "t") return 0;
  return VersionIn(conn, error);
}

// Succeeds in one place only: when the version read under the lock equals the number of steps and
// the COMMIT goes through. conn must not be inside a transaction. Steps committed before a failure
// stay, and a later run carries on after them.
bool MigrateCentral(PGconn* conn, const std::function<void(const std::string&)>& progress, std::string& error) {
  if (!Run(conn, "BEGIN", error)) return false;
  // The lock comes before the bootstrap because IF NOT EXISTS alone does not keep two sessions
  // from creating the same object at once, with one of them failing. COMMIT releases the lock and
  // keeps the version table even if the first step fails later, which leaves the centre at version
  // 0.
  if (!Run(conn, kLock, error) || !Run(conn, kBootstrap, error) || !Run(conn, "COMMIT", error)) {
    Rollback(conn);
    error = "the centre's version table: " + error;
    return false;
  }
  // Each pass either returns or commits one step, so the version rises by one every time round. On
  // a new centre with a single step, the first pass runs kSteps[0] and records version 1; the
  // second reads 1 and returns.
  for (;;) {
    // The version is read again under the lock in each step's
    // transaction: a second central-init waits, then finds it done.
    if (!Run(conn, "BEGIN", error) || !Run(conn, kLock, error)) {
      Rollback(conn);
      return false;
    }
    // Has to be a statement of its own after the lock. At PostgreSQL's default isolation level
    // each statement sees what was committed before it began, so a step that another run committed
    // during the wait is counted here.
    const int version = VersionIn(conn, error);
    if (version < 0) {
      Rollback(conn);
      return false;
    }
    // Together with the checks for a negative and an equal version, this keeps the index into
    // kSteps within range: with one step, only version 0 gets as far as kSteps[version].
    if (version > CentralSchemaVersion()) {
      Rollback(conn);
      error = "the centre has schema version " + std::to_string(version) + ", newer than this program's " +
              std::to_string(CentralSchemaVersion()) + ": use the kelvaro-host that made it";
      return false;
    }
    // Nothing was written in this pass; the COMMIT just ends the transaction and with it the lock.
    if (version == CentralSchemaVersion()) return Run(conn, "COMMIT", error);
    const std::string next = std::to_string(version + 1);
    // A step's text must hold no BEGIN or COMMIT of its own: a COMMIT inside would release the
    // lock and keep the step's changes before its version is recorded.
    bool done = Run(conn, kSteps[version], error);
    if (done) {
      // Recorded in the step's own transaction, so that both are kept or neither is. If the step
      // were kept without its number, the next run would repeat it and fail on tables that are
      // already there.
      PgResult mark = PgExec(conn, "INSERT INTO kelvaro.schema_version (version) VALUES ($1::integer)", {next});
      done = mark.Ok();
      if (!done) error = mark.Error(conn);
    }
    if (!done || !Run(conn, "COMMIT", error)) {
      Rollback(conn);
      error = "the centre's schema step " + next + ": " + error;
      return false;
    }
    // Told only after COMMIT, so a version reported here is in place whatever happens to the next
    // step.
    progress("the centre's schema is at version " + next);
  }
}

// added is set before the role is made, so it means something only when the returned name is not
// empty. For a code already known, the row in kelvaro.properties stays as it is and the grant is
// simply repeated.
std::string AddProperty(PGconn* conn, const std::string& code, bool& added, std::string& error) {
  // Under the schema's lock, as the steps: two central-inits naming the
  // same new property at once would otherwise both find no role, both
  // make it, and the second fail ("role ... already exists").
  if (!Run(conn, "BEGIN", error)) return "";
  if (!Run(conn, kLock, error)) {
    Rollback(conn);
    return "";
  }
  // Asked before add_property, which inserts the row and would make every code look known. It
  // looks at this database's row, not at the role: roles belong to the cluster, so added can be
  // true for a role that another database already made.
  PgResult before = PgExec(conn, "SELECT 1 FROM kelvaro.properties WHERE code = $1", {code});
  if (!before.Ok()) {
    error = before.Error(conn);
    Rollback(conn);
    return "";
  }
  added = before.Rows() == 0;
  // The code travels as a parameter, and the function builds the name from it: "east" gives
  // kelvaro_east. The longest code makes 8 + 40 = 48 characters, below the 63 bytes at which
  // PostgreSQL cuts names off, so two codes cannot end up as one role.
  PgResult result = PgExec(conn, "SELECT kelvaro.add_property($1)", {code});
  if (!result.Ok()) {
    error = result.Error(conn);
    Rollback(conn);
    return "";
  }
  if (!Run(conn, "COMMIT", error)) {
    Rollback(conn);
    return "";
  }
  // Returned only after COMMIT, so a caller never gets the name of a role that was rolled back.
  // The result stays readable then, since libpq holds it apart from the connection.
  return result.Text(0, 0);
}

}  // namespace kelvaro::host::central
