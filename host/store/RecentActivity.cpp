/*
 * Reads the newest requests and the highest call id with plain SELECTs over one read-only
 * connection. The constructor opens it, and both reads take the mutex before they prepare a
 * statement on it. A Query owns that statement for the length of one read, and a failed read comes
 * back as nullopt with SQLite's message.
 */
#include "store/RecentActivity.h"

#include <sqlite3.h>

#include <stdexcept>

namespace kelvaro::host {
namespace {

std::string Column(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// One statement, finalized on every path.
struct Query {
  Query(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
  ~Query() { sqlite3_finalize(statement); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  sqlite3_stmt* statement = nullptr;
};

}  // namespace

RecentActivity::RecentActivity(const std::string& storePath) {
  if (sqlite3_open_v2(storePath.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    // SQLite can hand back a handle even when the open fails. It is closed here because the
    // destructor does not run after a constructor throws.
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot read the requests from " + storePath + ": " + why);
  }
  // A checkpoint of the host's holds a reader back for moments only.
  sqlite3_busy_timeout(db_, 2000);
}

RecentActivity::~RecentActivity() { sqlite3_close(db_); }

std::optional<std::vector<StoredRequest>> RecentActivity::LastRequests(std::size_t count, std::string& error) {
  // Declared before the query, so the statement is finalized and SQLite's message read while the
  // lock is still held.
  std::lock_guard<std::mutex> lock(mutex_);
  Query query(db_,
              "SELECT id, command, room, first_name, second_name, ifnull(wake_up, ''), queued_at, "
              "ifnull(finished_at, ''), ifnull(outcome, ''), ifnull(error, ''), ifnull(error_code, '') "
              "FROM requests ORDER BY id DESC LIMIT ?1");
  if (query.statement == nullptr) {
    error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  sqlite3_bind_int64(query.statement, 1, static_cast<sqlite3_int64>(count));
  std::vector<StoredRequest> out;
  int rc;
  while ((rc = sqlite3_step(query.statement)) == SQLITE_ROW) {
    StoredRequest& r = out.emplace_back();
    r.id = static_cast<long>(sqlite3_column_int64(query.statement, 0));
    std::string* texts[] = {&r.command,  &r.room,       &r.firstName, &r.secondName, &r.wakeUp,
                            &r.queuedAt, &r.finishedAt, &r.outcome,   &r.error,      &r.errorCode};
    // Column 0 is the id, so texts[i] takes column i + 1 (the room, texts[1], is column 2): the
    // array must keep the SELECT's order.
    for (int i = 0; i < static_cast<int>(std::size(texts)); ++i) *texts[i] = Column(query.statement, i + 1);
  }
  if (rc != SQLITE_DONE) {
    error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> RecentActivity::LastCallId(std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  Query query(db_, "SELECT ifnull(max(id), 0) FROM calls");
  // An aggregate gives one row even over an empty table, so anything but a row is a failure.
  if (query.statement == nullptr || sqlite3_step(query.statement) != SQLITE_ROW) {
    error = sqlite3_errmsg(db_);
    return std::nullopt;
  }
  return sqlite3_column_int64(query.statement, 0);
}

}  // namespace kelvaro::host
