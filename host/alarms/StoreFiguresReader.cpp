/*
 * Counts calls and requests with three SQL queries over one read-only SQLite connection. Read
 * wraps them in a transaction so that the counts belong to one state of the store, and ReadAll
 * runs them in turn and stops at the first failure. The result may then be partly filled, and
 * known tells whether it can be used.
 */
#include "alarms/StoreFiguresReader.h"

#include <sqlite3.h>

#include <stdexcept>

namespace kelvaro::host {
namespace {

// Times are written in local time as text; strftime with 'utc' reads them
// back as the moment they name.
const char* const kCharges =
    "SELECT posting_state, count(*), CAST(strftime('%s', min(received_at), 'utc') AS INTEGER) "
    "FROM calls GROUP BY posting_state";
// A request with no outcome yet is left out, so the map holds finished ones only.
const char* const kOutcomes =
    "SELECT outcome, count(*) FROM requests WHERE outcome IS NOT NULL GROUP BY outcome";
// A wake-up the exchange did not confirm (reported with 0001) stays open
// until a later wake-up request for its room is confirmed: the operator
// sends it again, or cancels it.
const char* const kWakeUps =
    "SELECT r.id, r.room, CAST(strftime('%s', r.finished_at, 'utc') AS INTEGER) FROM requests r "
    "WHERE r.command IN ('wakeup', 'cancel-wakeup') AND r.error_code = '0001' "
    "AND r.finished_at >= strftime('%Y-%m-%dT%H:%M:%S', 'now', 'localtime', ?1) "
    "AND NOT EXISTS (SELECT 1 FROM requests l WHERE l.room = r.room AND l.id > r.id "
    "AND l.command IN ('wakeup', 'cancel-wakeup') AND l.outcome = 'confirmed') "
    "ORDER BY r.id";

std::string Text(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

struct Statement {
  sqlite3_stmt* s = nullptr;
  // A failed prepare leaves s null, which ReadAll tests for and sqlite3_finalize accepts.
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
  ~Statement() { sqlite3_finalize(s); }
};

}  // namespace

StoreFiguresReader::StoreFiguresReader(const std::string& storePath) {
  // Read-only opening does not create a missing file but fails. The message is copied before the
  // close, since it belongs to the connection.
  if (sqlite3_open_v2(storePath.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot read the figures of " + storePath + ": " + why);
  }
  // A checkpoint holds a reader back for moments only.
  sqlite3_busy_timeout(db_, 1000);
}

StoreFiguresReader::~StoreFiguresReader() { sqlite3_close(db_); }

StoreFigures StoreFiguresReader::Read(std::int64_t wakeUpWindowSeconds) {
  StoreFigures out;
  if (sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    out.error = sqlite3_errmsg(db_);
    return out;
  }
  // The error text is taken before the COMMIT, which would replace it.
  if (ReadAll(wakeUpWindowSeconds, out)) out.known = true;
  else if (out.error.empty()) out.error = sqlite3_errmsg(db_);
  // Runs after a failure too: a transaction left open would make the next BEGIN fail and hold on
  // to the old snapshot.
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return out;
}

bool StoreFiguresReader::ReadAll(std::int64_t wakeUpWindowSeconds, StoreFigures& out) {
  Statement charges(db_, kCharges), outcomes(db_, kOutcomes), wakeUps(db_, kWakeUps);
  if (charges.s == nullptr || outcomes.s == nullptr || wakeUps.s == nullptr) return false;
  int rc;
  while ((rc = sqlite3_step(charges.s)) == SQLITE_ROW) {
    const std::string state = Text(charges.s, 0);
    out.chargesByState[state] = sqlite3_column_int64(charges.s, 1);
    if (state == "waiting") out.oldestWaitingUnix = sqlite3_column_int64(charges.s, 2);
    if (state == "failed") out.oldestFailedUnix = sqlite3_column_int64(charges.s, 2);
  }
  // The loop also ends on an error such as a busy database; only SQLITE_DONE proves that the
  // counts are complete.
  if (rc != SQLITE_DONE) return false;
  while ((rc = sqlite3_step(outcomes.s)) == SQLITE_ROW)
    out.requestsByOutcome[Text(outcomes.s, 0)] = sqlite3_column_int64(outcomes.s, 1);
  if (rc != SQLITE_DONE) return false;
  if (wakeUpWindowSeconds <= 0) return true;
  // A date modifier for the query: 86400 becomes "-86400 seconds", counted back from now.
  const std::string window = "-" + std::to_string(wakeUpWindowSeconds) + " seconds";
  sqlite3_bind_text(wakeUps.s, 1, window.c_str(), -1, SQLITE_TRANSIENT);
  while ((rc = sqlite3_step(wakeUps.s)) == SQLITE_ROW) {
    // Rows come by ascending id, so the first is the oldest request: ids 12, 15 and 20 give a
    // count of 3 and the details of 12.
    if (out.wakeUpsUnconfirmed++ == 0) {
      out.wakeUpRequest = static_cast<long>(sqlite3_column_int64(wakeUps.s, 0));
      out.wakeUpRoom = Text(wakeUps.s, 1);
      out.wakeUpSinceUnix = sqlite3_column_int64(wakeUps.s, 2);
    }
  }
  return rc == SQLITE_DONE;
}

}  // namespace kelvaro::host
