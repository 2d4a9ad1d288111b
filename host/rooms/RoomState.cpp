#include "rooms/RoomState.h"

#include <sqlite3.h>

#include <ctime>
#include <stdexcept>

#include "base/LocalTime.h"

namespace kelvaro::host::rooms {
namespace {

// One prepared statement, finalized on every path.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return ok_; }
  Statement& Bind(int n, const std::string& text) {
    if (ok_) ok_ = sqlite3_bind_text(s_, n, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) == SQLITE_OK;
    return *this;
  }
  // SQLITE_ROW or SQLITE_DONE; anything else is a failure.
  int Step() { return ok_ ? sqlite3_step(s_) : SQLITE_ERROR; }
  std::string Text(int column) {
    const unsigned char* text = sqlite3_column_text(s_, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  long Long(int column) { return static_cast<long>(sqlite3_column_int64(s_, column)); }

 private:
  sqlite3_stmt* s_ = nullptr;
  bool ok_ = false;
};

// The last confirmed request of the room that decides its line.
const char kLineSql[] =
    "SELECT command FROM requests WHERE room = ?1 AND outcome = 'confirmed' "
    "AND command IN ('enable', 'disable', 'checkin', 'checkout') ORDER BY id DESC LIMIT 1";

// A confirmed wake-up still to ring: in the future; not cancelled by a
// later confirmed cancel-wakeup of its time or of all the room's; not
// ended by a later confirmed check-out (the guest it was for is gone);
// not ordered again later for the same time (that one stands for it); and
// no wake-up status (code "22", the exchange's outcome, whatever it says:
// answered or not, the call was rung) for the room and its time since it
// was queued.
const char kWakeUpsSql[] =
    "SELECT w.id, w.wake_up FROM requests w "
    "WHERE w.room = ?1 AND w.command = 'wakeup' AND w.outcome = 'confirmed' AND w.wake_up > ?2 "
    "AND NOT EXISTS (SELECT 1 FROM requests c WHERE c.room = w.room AND c.id > w.id "
    "  AND c.outcome = 'confirmed' AND (c.command = 'checkout' OR (c.command = 'cancel-wakeup' "
    "  AND (c.wake_up IS NULL OR c.wake_up = w.wake_up)) OR (c.command = 'wakeup' AND c.wake_up = w.wake_up))) "
    "AND NOT EXISTS (SELECT 1 FROM wakeup_status s WHERE s.room = w.room AND s.code = '22' "
    "  AND s.wake_up = w.wake_up AND s.received_at >= w.queued_at) "
    "ORDER BY w.wake_up, w.id";

const char kPendingSql[] =
    "SELECT id, command, ifnull(wake_up, ''), ifnull(outcome, '') FROM requests "
    "WHERE room = ?1 AND (outcome IS NULL OR outcome = 'not-sent-at-stop') ORDER BY id";

const char kGuestSql[] =
    "SELECT first_name, second_name, check_in_request, checked_in_at FROM guests WHERE room = ?1";

// The rooms that may have state: a guest, a request of any kind.  Those
// whose state turns out empty are left out by the caller.
const char kRoomsSql[] = "SELECT room FROM guests UNION SELECT DISTINCT room FROM requests ORDER BY 1";

}  // namespace

const char* LineName(Line line) {
  switch (line) {
    case Line::Allowed: return "allowed";
    case Line::Barred: return "barred";
    case Line::Unknown: break;
  }
  return "unknown";
}

std::string LocalNow() { return LocalIsoTime(static_cast<std::int64_t>(std::time(nullptr))); }

RoomReader::RoomReader(const std::string& storePath) {
  if (sqlite3_open_v2(storePath.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::string why = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot read the rooms from " + storePath + ": " + why);
  }
  // A checkpoint of the host's holds a reader back for moments only.
  sqlite3_busy_timeout(db_, 2000);
}

RoomReader::~RoomReader() { sqlite3_close(db_); }

bool RoomReader::ReadRoom(const std::string& room, const std::string& now, RoomState& out, ReadError& error) {
  out = RoomState{};
  out.room = room;
  auto fail = [&]() {
    error.message = std::string("the store cannot be read: ") + sqlite3_errmsg(db_);
    return false;
  };
  {
    Statement s(db_, kGuestSql);
    s.Bind(1, room);
    int rc = s.Step();
    if (rc == SQLITE_ROW) out.guest = Guest{s.Text(0), s.Text(1), s.Long(2), s.Text(3)};
    else if (rc != SQLITE_DONE) return fail();
  }
  {
    Statement s(db_, kLineSql);
    s.Bind(1, room);
    int rc = s.Step();
    if (rc == SQLITE_ROW) {
      const std::string command = s.Text(0);
      out.line = command == "enable" ? Line::Allowed : command == "disable" ? Line::Barred : Line::Unknown;
    } else if (rc != SQLITE_DONE) {
      return fail();
    }
  }
  {
    Statement s(db_, kWakeUpsSql);
    s.Bind(1, room).Bind(2, now);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out.wakeUps.push_back(WakeUp{s.Long(0), s.Text(1)});
    if (rc != SQLITE_DONE) return fail();
  }
  {
    Statement s(db_, kPendingSql);
    s.Bind(1, room);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) out.pending.push_back(PendingRequest{s.Long(0), s.Text(1), s.Text(2), s.Text(3)});
    if (rc != SQLITE_DONE) return fail();
  }
  return true;
}

namespace {
// A read transaction over the queries of one answer.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) { sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr); }
  ~ReadTransaction() { sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  sqlite3* db_;
};
}  // namespace

std::optional<RoomState> RoomReader::Room(const std::string& room, ReadError& error, std::string now) {
  if (now.empty()) now = LocalNow();
  ReadTransaction transaction(db_);
  RoomState state;
  if (!ReadRoom(room, now, state, error)) return std::nullopt;
  return state;
}

std::optional<std::vector<RoomState>> RoomReader::All(ReadError& error, bool& truncated, std::string now) {
  if (now.empty()) now = LocalNow();
  truncated = false;
  ReadTransaction transaction(db_);
  std::vector<std::string> names;
  {
    Statement s(db_, kRoomsSql);
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW) names.push_back(s.Text(0));
    if (rc != SQLITE_DONE) {
      error.message = std::string("the store cannot be read: ") + sqlite3_errmsg(db_);
      return std::nullopt;
    }
  }
  std::vector<RoomState> out;
  for (const std::string& name : names) {
    RoomState state;
    if (!ReadRoom(name, now, state, error)) return std::nullopt;
    if (!state.HasState()) continue;
    if (out.size() == kMaxRoomsListed) {
      truncated = true;
      break;
    }
    out.push_back(std::move(state));
  }
  return out;
}

}  // namespace kelvaro::host::rooms
