#include "Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "Cp1250.h"
#include "FileWrite.h"
#include "OleDate.h"
#include "Schema.h"
#include "StoreCheck.h"

namespace kelvaro::host {
namespace {

// The statements of each kind, run in this order in one transaction.  The
// parameters are the record's field names; ":receivedAt" is the moment
// the host got the record and ":duplicate" the store's own mark.
const char* const kCallInsert =
    "INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, charge, "
    "impulses, duplicate) VALUES (:receivedAt, :code, :room, :start, :startStatus, :duration, "
    ":calledNumber, :charge, :impulses, :duplicate)";

std::vector<const char*> StatementsOf(RecordKind kind) {
  switch (kind) {
    case RecordKind::Call: return {kCallInsert};
    case RecordKind::RoomStatus:
      return {"INSERT INTO room_status (received_at, code, time, time_status, room, employer, status) "
              "VALUES (:receivedAt, :code, :time, :timeStatus, :room, :employer, :status)"};
    case RecordKind::WakeUpStatus:
      return {"INSERT INTO wakeup_status (received_at, code, time, time_status, wake_up, wake_up_status, "
              "room, text) VALUES (:receivedAt, :code, :time, :timeStatus, :wakeUp, :wakeUpStatus, :room, "
              ":text)"};
    case RecordKind::Request:
      // The JSON stream says "unconfirmed" for a command the exchange never
      // answered, as it always has; the store says what happened.  An
      // unknown code was reported before the request was finished.
      return {"UPDATE requests SET outcome = CASE WHEN error_code = '0003' THEN 'unknown-code' "
              "WHEN :outcome = 'unconfirmed' THEN 'unanswered' ELSE :outcome END, "
              "error = :error, finished_at = :receivedAt WHERE id = :id",
              // Only a check-out the exchange confirmed lets the guest go (one
              // sent again must name them), and only a guest checked in
              // before it was queued.
              "DELETE FROM guests WHERE :command = 'checkout' AND :outcome = 'confirmed' AND room = :room "
              "AND check_in_request < :id"};
    case RecordKind::RequestError: return {"UPDATE requests SET error_code = :code WHERE id = :id"};
    case RecordKind::RequestUnsent:
      return {"UPDATE requests SET outcome = 'not-sent-at-stop', finished_at = :receivedAt "
              "WHERE id = :id AND (outcome IS NULL OR outcome = 'not-sent-at-stop')"};
    case RecordKind::Event:
      return {"INSERT INTO event_log (time, level, source, text) VALUES (:time, :level, :source, :text)"};
    case RecordKind::LinkChange:
      return {"INSERT INTO link_changes (time, state) VALUES (:receivedAt, :state)"};
  }
  return {};
}

// Errors that belong to the record itself, not to the file: trying again
// would fail forever and hold up every record behind it.
bool IsRecordFault(int code) {
  switch (code & 0xFF) {
    case SQLITE_CONSTRAINT:
    case SQLITE_TOOBIG:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE: return true;
    default: return false;
  }
}

void Bind(sqlite3_stmt* statement, const StoreRecord& record, int duplicate) {
  const int count = sqlite3_bind_parameter_count(statement);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(statement, i);
    const std::string_view key = name != nullptr ? std::string_view(name + 1) : std::string_view();
    if (key == "receivedAt") {
      sqlite3_bind_text(statement, i, record.ReceivedAt().c_str(), -1, SQLITE_STATIC);
      continue;
    }
    if (key == "duplicate") {
      sqlite3_bind_int(statement, i, duplicate);
      continue;
    }
    const StoreRecord::Value* value = record.Find(key);
    if (value == nullptr || std::holds_alternative<std::monostate>(*value)) sqlite3_bind_null(statement, i);
    else if (auto* n = std::get_if<long long>(value)) sqlite3_bind_int64(statement, i, *n);
    else if (auto* d = std::get_if<double>(value)) sqlite3_bind_double(statement, i, *d);
    else if (auto* s = std::get_if<std::string>(value))
      sqlite3_bind_text(statement, i, s->data(), static_cast<int>(s->size()), SQLITE_STATIC);
    else sqlite3_bind_int(statement, i, std::get<bool>(*value) ? 1 : 0);
  }
}

std::string Today() { return IsoText(LocalNow()).substr(0, 10); }

std::int64_t UnixOfIso(const std::string& iso) {
  tm t{};
  if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                  &t.tm_sec) != 6)
    return 0;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  t.tm_isdst = -1;
  return static_cast<std::int64_t>(mktime(&t));
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

// The cp1250 form of a name the store keeps in UTF-8.  Names reach the
// store only from cp1250, so the way back never fails on the host's own
// rows; a row written by hand keeps what can be written.
std::string ToCp1250(const std::string& utf8) {
  std::string out;
  return Utf8ToCp1250(utf8, out) ? out : std::string();
}

// Statements finalized on every path.
struct Prepared {
  sqlite3_stmt* statement = nullptr;
  Prepared(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
  ~Prepared() { sqlite3_finalize(statement); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

}  // namespace

Store::Store(StoreOptions options) : options_(std::move(options)), spool_(options_.spoolCapacity) {
  if (!options_.errorOut) options_.errorOut = [](const std::string& text) { WriteFully(2, text); };
  // Guests' calls are personal data: the file is for its owner and the
  // front office's group.  SQLite gives its -wal and -shm files the same
  // mode.
  int fd = ::open(options_.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) ::close(fd);
  const int opened = sqlite3_open_v2(options_.path.c_str(), &db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                     options_.vfs);
  std::string error;
  auto fail = [&](const std::string& what) {
    std::string reason = what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the store " + options_.path + ": " + reason);
  };
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
  // Refused before any record comes: a store that cannot keep what the
  // host acknowledges must not be started on.
  std::string problem = opened != SQLITE_OK ? StoreProblemText(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_))
                                            : StoreStartProblem(db_);
  if (!problem.empty()) {
    // The last connection to close would fold the -wal into the file and
    // delete it: a damaged store and its log stay as they were found.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot use the store " + options_.path + ": " + problem);
  }
  {
    // WAL lets the front office read while the host writes, and a commit
    // costs one sync of the log instead of two of the database.
    Prepared wal(db_, "PRAGMA journal_mode = WAL");
    if (wal.statement == nullptr || sqlite3_step(wal.statement) != SQLITE_ROW) fail("journal mode");
    if (ColumnText(wal.statement, 0) != "wal") fail("the file system does not allow WAL");
  }
  if (!SetSynchronous(true, error)) fail("synchronous");
  if (!MigrateSchema(db_, error)) {
    sqlite3_close(db_);
    db_ = nullptr;
    throw std::runtime_error("cannot open the store " + options_.path + ": " + error);
  }
  // Every record's transaction begins and ends so: prepared once.
  if (sqlite3_prepare_v3(db_, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(begin_);
    fail("prepare");
  }
  LoadCounts();
  status_.spoolCapacity = spool_.Capacity();
  if (options_.retryThread) retry_ = std::thread([this] { RetryLoop(); });
}

Store::~Store() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (retry_.joinable()) retry_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  FlushEventsLocked();
  if (!DrainLocked()) {
    for (; !spool_.Empty(); spool_.Pop())
      Tell("kelvaro-host: store " + options_.path + ": RECORD NOT STORED at exit: " + spool_.Front().JsonLine());
  }
  for (auto& [kind, list] : statements_)
    for (sqlite3_stmt* statement : list) sqlite3_finalize(statement);
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  sqlite3_close(db_);
}

void Store::Tell(const std::string& text) { options_.errorOut(text.back() == '\n' ? text : text + "\n"); }

void Store::LoadCounts() {
  today_ = Today();
  Prepared all(db_, "SELECT count(*), max(received_at) FROM calls");
  Prepared today(db_, "SELECT count(*) FROM calls WHERE received_at >= ?1");
  if (all.statement != nullptr && sqlite3_step(all.statement) == SQLITE_ROW) {
    status_.recordsTotal = sqlite3_column_int64(all.statement, 0);
    status_.lastRecordUnix = UnixOfIso(ColumnText(all.statement, 1));
  }
  if (today.statement != nullptr) {
    sqlite3_bind_text(today.statement, 1, today_.c_str(), -1, SQLITE_STATIC);
    if (sqlite3_step(today.statement) == SQLITE_ROW) status_.recordsToday = sqlite3_column_int64(today.statement, 0);
  }
}

bool Store::SetSynchronous(bool full, std::string& error) {
  if (synchronousFull_ == (full ? 1 : 0)) return true;
  char* message = nullptr;
  if (sqlite3_exec(db_, full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = NORMAL", nullptr, nullptr,
                   &message) != SQLITE_OK) {
    error = message != nullptr ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return false;
  }
  synchronousFull_ = full ? 1 : 0;
  return true;
}

std::vector<sqlite3_stmt*>& Store::Statements(RecordKind kind) {
  auto it = statements_.find(kind);
  if (it != statements_.end()) return it->second;
  std::vector<sqlite3_stmt*>& list = statements_[kind];
  for (const char* sql : StatementsOf(kind)) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK) {
      for (sqlite3_stmt* made : list) sqlite3_finalize(made);
      list.clear();
      statements_.erase(kind);
      static std::vector<sqlite3_stmt*> none;
      return none;
    }
    list.push_back(statement);
  }
  return list;
}

// The statements of one record, inside a transaction already begun.  A
// call that the unique index already holds is stored again, marked as a
// duplicate.
bool Store::Apply(const StoreRecord& record, bool& duplicate, std::string& error) {
  std::vector<sqlite3_stmt*>& statements = Statements(record.Kind());
  if (statements.empty()) {
    error = sqlite3_errmsg(db_);
    lastCode_ = sqlite3_extended_errcode(db_);
    return false;
  }
  auto step = [&](sqlite3_stmt* statement, int mark) {
    Bind(statement, record, mark);
    int rc = sqlite3_step(statement);
    if (rc != SQLITE_DONE) {
      error = sqlite3_errmsg(db_);
      lastCode_ = sqlite3_extended_errcode(db_);
    }
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc;
  };
  duplicate = false;
  for (sqlite3_stmt* statement : statements) {
    int rc = step(statement, 0);
    if (record.Kind() == RecordKind::Call && rc == SQLITE_CONSTRAINT_UNIQUE) {
      duplicate = true;
      rc = step(statement, 1);
    }
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

// One transaction: the events that wait (when withEvents), then the
// record (if any).  The write lock is taken at BEGIN, so a writer
// elsewhere makes the transaction wait there (up to the busy timeout)
// instead of failing half-way.
bool Store::Run(const StoreRecord* record, bool withEvents, std::string& error) {
  if (!SetSynchronous(record != nullptr && IsBilling(record->Kind()), error)) return false;
  if (!Begin(error)) return false;
  bool duplicate = false;
  if (withEvents)
    for (const StoreRecord& event : events_)
      if (!Apply(event, duplicate, error)) return false;
  if (record != nullptr && !Apply(*record, duplicate, error)) return false;
  if (!Commit(error)) return false;
  if (withEvents) events_.clear();
  if (record != nullptr) Committed(*record, duplicate);
  return true;
}

bool Store::Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE;
}

bool Store::Begin(std::string& error) {
  if (Step(begin_)) return true;
  error = sqlite3_errmsg(db_);
  lastCode_ = sqlite3_extended_errcode(db_);
  return false;
}

bool Store::Commit(std::string& error) {
  if (Step(commit_)) return true;
  error = sqlite3_errmsg(db_);
  lastCode_ = sqlite3_extended_errcode(db_);
  return false;
}

void Store::Rollback() {
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

bool Store::WriteAll(const std::vector<StoreRecord>& records, std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SetSynchronous(true, error) || !Begin(error)) return false;
  std::vector<bool> duplicates;
  duplicates.reserve(records.size());
  for (const StoreRecord& record : records) {
    bool duplicate = false;
    if (!Apply(record, duplicate, error)) {
      Rollback();
      return false;
    }
    duplicates.push_back(duplicate);
  }
  if (!Commit(error)) {
    Rollback();
    return false;
  }
  for (std::size_t i = 0; i < records.size(); ++i) Committed(records[i], duplicates[i]);
  return true;
}

bool Store::WriteAll(const std::function<bool(sqlite3* db, const Writer& write, std::string& error)>& work,
                     std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!SetSynchronous(true, error) || !Begin(error)) return false;
  const Writer write = [this](const StoreRecord& record, std::string& why) {
    bool duplicate = false;
    return Apply(record, duplicate, why);
  };
  if (work(db_, write, error) && Commit(error)) return true;
  Rollback();
  return false;
}

Store::WriteResult Store::Write(const StoreRecord* record, bool withEvents, std::string& error) {
  error.clear();
  lastCode_ = SQLITE_OK;
  if (Run(record, withEvents, error)) return WriteResult::Stored;
  Rollback();
  return IsRecordFault(lastCode_) ? WriteResult::Refused : WriteResult::Failed;
}

void Store::Committed(const StoreRecord& record, bool duplicate) {
  if (record.Kind() == RecordKind::Call) {
    const std::string day = record.ReceivedAt().substr(0, 10);
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (day != today_) {
      today_ = day;
      status_.recordsToday = 0;
    }
    ++status_.recordsToday;
    ++status_.recordsTotal;
    status_.lastRecordUnix = UnixOfIso(record.ReceivedAt());
  }
  if (!options_.committed || !IsStreamed(record.Kind())) return;
  if (record.Kind() == RecordKind::Call) {
    StoreRecord marked = record;
    marked.Bool("duplicate", duplicate);
    options_.committed(marked.JsonLine());
  } else {
    options_.committed(record.JsonLine());
  }
}

void Store::Failed(const std::string& error) {
  spool_.AttemptFailed(Spool::Clock::now());
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (status_.healthy) {
    Tell("kelvaro-host: store " + options_.path + ": cannot write: " + error +
         "; records wait in memory and are written when the store takes them again");
    status_.healthy = false;
    status_.failingSinceUnix = static_cast<std::int64_t>(time(nullptr));
  }
  status_.lastError = error;
}

void Store::Spill(const StoreRecord& record, const std::string& why) {
  Tell("kelvaro-host: ALARM: " + why + ": RECORD NOT STORED: " + record.JsonLine());
  std::lock_guard<std::mutex> lock(statusMutex_);
  ++status_.notStored;
}

void Store::Post(StoreRecord record) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Records keep their order: while others wait, this one goes behind them.
  if (!spool_.Empty() && spool_.Due(Spool::Clock::now())) DrainLocked();
  if (spool_.Empty()) {
    std::string error;
    // A bill's commit waits for the disk, and every page it writes makes
    // that wait longer: the events stay out of it and go in a batch of
    // their own (which the next bill's sync makes durable anyway).  This
    // keeps a call at about two pages, its row and its unique key.
    if (Write(&record, !IsBilling(record.Kind()), error) == WriteResult::Stored) return;
    // The events that rode along wait in the spool, ahead of the record.
    SpoolEvents();
    Failed(error);
  }
  Keep(std::move(record));
  lock.unlock();
  wake_.notify_one();
}

void Store::Keep(StoreRecord record) {
  if (spool_.Size() >= spool_.Capacity()) {
    Spill(record, "the store is failing and its spool is full (" + std::to_string(spool_.Size()) + " waiting)");
    return;
  }
  spool_.Push(std::move(record));
  std::lock_guard<std::mutex> status(statusMutex_);
  status_.spooled = spool_.Size();
}

void Store::SpoolEvents() {
  for (StoreRecord& event : events_) Keep(std::move(event));
  events_.clear();
}

void Store::FlushEventsLocked() {
  if (events_.empty()) return;
  std::string error;
  if (Write(nullptr, true, error) == WriteResult::Stored) return;
  SpoolEvents();
  Failed(error);
}

bool Store::DrainLocked() {
  std::size_t written = 0;
  while (!spool_.Empty()) {
    std::string error;
    WriteResult result = Write(&spool_.Front(), false, error);
    if (result == WriteResult::Failed) {
      Failed(error);
      std::lock_guard<std::mutex> lock(statusMutex_);
      status_.spooled = spool_.Size();
      return false;
    }
    if (result == WriteResult::Refused) Spill(spool_.Front(), "the store refused a record (" + error + ")");
    spool_.Pop();
    ++written;
  }
  spool_.AttemptSucceeded();
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_.spooled = 0;
  if (!status_.healthy) {
    Tell("kelvaro-host: store " + options_.path + ": writing again; " + std::to_string(written) +
         " records taken from memory");
    status_.healthy = true;
    status_.lastError.clear();
    status_.failingSinceUnix = 0;
  }
  return true;
}

bool Store::Drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushEventsLocked();
  return DrainLocked();
}

void Store::RetryLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (spool_.Empty() && events_.empty()) {
      retryIdle_ = true;
      wake_.wait(lock);
      retryIdle_ = false;
    } else if (spool_.Empty()) wake_.wait_until(lock, eventsDue_);
    else wake_.wait_until(lock, spool_.NextAttempt());
    if (stopping_) break;
    const auto now = Spool::Clock::now();
    if (!events_.empty() && now >= eventsDue_) FlushEventsLocked();
    if (!spool_.Empty() && spool_.Due(now)) DrainLocked();
  }
}

void Store::LogEvent(LogLevel level, std::string_view time, std::string_view source, std::string_view utf8Text) {
  StoreRecord event(RecordKind::Event);
  event.Text("time", time).Text("level", LogLevelName(level)).Text("source", source).Text("text", utf8Text);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!spool_.Empty()) {
    Keep(std::move(event));  // behind the records that wait
    return;
  }
  // An event is no bill: it waits a moment, to share a transaction with
  // other events instead of paying for one of its own.
  events_.push_back(std::move(event));
  if (events_.size() >= kEventBatch) {
    FlushEventsLocked();
  } else if (events_.size() == 1) {
    eventsDue_ = Spool::Clock::now() + kEventDelay;
    // Only a retry thread asleep without a deadline needs telling; waking
    // it for every call would cost more than the events' own transactions.
    if (retryIdle_) {
      lock.unlock();
      wake_.notify_one();
    }
  }
}

std::optional<std::vector<long>> Store::AddRequests(const std::vector<FrontOfficeRequest>& requests,
                                                    std::string& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string now = IsoText(LocalNow());
  if (!SetSynchronous(true, error) || !Begin(error)) return std::nullopt;
  std::vector<long> ids;
  ids.reserve(requests.size());
  bool ok = true;
  {
    Prepared insert(db_,
                    "INSERT INTO requests (queued_at, command, code, room, first_name, second_name, wake_up) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    Prepared guest(db_,
                   "INSERT INTO guests (room, first_name, second_name, check_in_request, checked_in_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (room) DO UPDATE SET first_name = excluded.first_name, "
                   "second_name = excluded.second_name, check_in_request = excluded.check_in_request, "
                   "checked_in_at = excluded.checked_in_at");
    ok = insert.statement != nullptr && guest.statement != nullptr;
    for (std::size_t i = 0; ok && i < requests.size(); ++i) {
      const FrontOfficeRequest& request = requests[i];
      const std::string first = Cp1250ToUtf8(request.firstName), second = Cp1250ToUtf8(request.secondName);
      sqlite3_stmt* s = insert.statement;
      sqlite3_reset(s);
      sqlite3_bind_text(s, 1, now.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, request.command.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 3, request.code.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 4, request.room.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 5, first.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 6, second.c_str(), -1, SQLITE_STATIC);
      if (request.wakeUpText.empty()) sqlite3_bind_null(s, 7);
      else sqlite3_bind_text(s, 7, request.wakeUpText.c_str(), -1, SQLITE_STATIC);
      ok = sqlite3_step(s) == SQLITE_DONE;
      const long id = static_cast<long>(sqlite3_last_insert_rowid(db_));
      if (ok && request.command == "checkin") {
        sqlite3_stmt* g = guest.statement;
        sqlite3_reset(g);
        sqlite3_bind_text(g, 1, request.room.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(g, 2, first.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(g, 3, second.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(g, 4, id);
        sqlite3_bind_text(g, 5, now.c_str(), -1, SQLITE_STATIC);
        ok = sqlite3_step(g) == SQLITE_DONE;
      }
      ids.push_back(id);
    }
    if (!ok) error = sqlite3_errmsg(db_);
  }
  if (ok && Commit(error)) return ids;
  Rollback();
  return std::nullopt;
}

std::vector<FrontOfficeRequest> Store::PendingRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FrontOfficeRequest> out;
  Prepared query(db_,
                 "SELECT id, command, code, room, first_name, second_name, wake_up FROM requests "
                 "WHERE outcome IS NULL OR outcome = 'not-sent-at-stop' ORDER BY id");
  while (query.statement != nullptr && sqlite3_step(query.statement) == SQLITE_ROW) {
    FrontOfficeRequest request;
    request.id = static_cast<long>(sqlite3_column_int64(query.statement, 0));
    request.command = ColumnText(query.statement, 1);
    request.code = ColumnText(query.statement, 2);
    request.room = ColumnText(query.statement, 3);
    request.firstName = ToCp1250(ColumnText(query.statement, 4));
    request.secondName = ToCp1250(ColumnText(query.statement, 5));
    request.wakeUpText = ColumnText(query.statement, 6);
    CivilDateTime c;
    if (std::sscanf(request.wakeUpText.c_str(), "%d-%d-%dT%d:%d:%d", &c.year, &c.month, &c.day, &c.hour,
                    &c.minute, &c.second) == 6 &&
        IsValidCivil(c)) {
      // As the command parser splits a wake-up: the day, and the time of day.
      request.wakeUpDate = ToOleDate(CivilDateTime{c.year, c.month, c.day, 0, 0, 0});
      request.wakeUpTime = ToOleDate(CivilDateTime{1899, 12, 30, c.hour, c.minute, c.second});
    } else {
      request.wakeUpText.clear();
    }
    out.push_back(std::move(request));
  }
  return out;
}

std::vector<StoredGuest> Store::Guests() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<StoredGuest> out;
  Prepared query(db_, "SELECT room, first_name, second_name, check_in_request FROM guests ORDER BY room");
  while (query.statement != nullptr && sqlite3_step(query.statement) == SQLITE_ROW) {
    out.push_back(StoredGuest{ColumnText(query.statement, 0), ToCp1250(ColumnText(query.statement, 1)),
                              ToCp1250(ColumnText(query.statement, 2)),
                              static_cast<long>(sqlite3_column_int64(query.statement, 3))});
  }
  return out;
}

StoreStatus Store::Status() const {
  std::lock_guard<std::mutex> lock(statusMutex_);
  StoreStatus status = status_;
  if (Today() != today_) status.recordsToday = 0;  // no call yet since midnight
  return status;
}

}  // namespace kelvaro::host
