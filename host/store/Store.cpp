#include "store/Store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "base/Cp1250.h"
#include "base/FileWrite.h"
#include "base/OleDate.h"
#include "store/Schema.h"
#include "store/StoreCheck.h"

namespace kelvaro::host {
namespace {

// The statements of each kind, run in this order in one transaction.  The
// parameters are the record's field names; ":receivedAt" is the moment
// the host got the record and ":duplicate" the store's own mark.
// A call is tied to the guest of its room at received_at: the last stay
// begun by then, vacant when its check-out was confirmed by then.  Only
// what the store already holds counts, so a check-out confirmed in the
// same second but written after the call leaves the call the guest's.  A
// duplicate starts outside the posting queue, and so does an imported
// call (":imported"): a records file is most often an earlier release's,
// whose calls were billed from the file already.  An export of this
// release says where each call stood and whose it was (":postingState",
// ":guest" and theirs; null for every other record): a store rebuilt from
// it takes those as they are, since it has neither the stays to tie them
// by nor any other way to know what was billed.
const char* const kCallInsert =
    "INSERT INTO calls (received_at, code, room, start, start_status, duration, called_number, charge, "
    "impulses, duplicate, posting_state, posting_reference, posted_at, posting_reason, posting_note, guest, "
    "guest_check_in, guest_first_name, guest_second_name, guest_left_at) "
    "SELECT :receivedAt, :code, :room, :start, :startStatus, :duration, :calledNumber, :charge, :impulses, "
    ":duplicate, CASE WHEN :duplicate = 1 THEN 'duplicate' WHEN k.kept THEN :postingState "
    "WHEN :imported = 1 THEN 'resolved' ELSE 'waiting' END, "
    "CASE WHEN k.kept THEN :postingReference END, CASE WHEN k.kept THEN :postedAt END, "
    "CASE WHEN k.kept THEN :postingReason END, "
    "CASE WHEN k.kept THEN :postingNote WHEN :duplicate = 0 AND :imported = 1 THEN 'imported' END, "
    "CASE WHEN :guest IS NOT NULL THEN :guest "
    "WHEN s.check_in_request IS NULL OR s.checked_out_at <= :receivedAt THEN 'vacant' ELSE 'occupied' END, "
    "CASE WHEN :guest IS NOT NULL THEN :guestCheckIn ELSE s.check_in_request END, "
    "CASE WHEN :guest IS NOT NULL THEN :guestFirstName ELSE s.first_name END, "
    "CASE WHEN :guest IS NOT NULL THEN :guestSecondName ELSE s.second_name END, "
    "CASE WHEN :guest IS NOT NULL THEN :guestLeftAt WHEN s.checked_out_at <= :receivedAt THEN s.checked_out_at END "
    "FROM (SELECT :duplicate = 0 AND :postingState IS NOT NULL AND :postingState <> 'duplicate' AS kept) k "
    "LEFT JOIN stays s ON :guest IS NULL AND s.check_in_request = (SELECT check_in_request FROM stays "
    "WHERE room = :room AND checked_in_at <= :receivedAt ORDER BY checked_in_at DESC, check_in_request DESC "
    "LIMIT 1)";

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
              "AND check_in_request < :id",
              // The stay ends with it, for the calls that come after.
              "UPDATE stays SET check_out_request = :id, checked_out_at = :receivedAt WHERE :command = 'checkout' "
              "AND :outcome = 'confirmed' AND room = :room AND check_in_request < :id AND checked_out_at IS NULL"};
    case RecordKind::RequestError: return {"UPDATE requests SET error_code = :code WHERE id = :id"};
    case RecordKind::RequestUnsent:
      return {"UPDATE requests SET outcome = 'not-sent-at-stop', finished_at = :receivedAt "
              "WHERE id = :id AND (outcome IS NULL OR outcome = 'not-sent-at-stop')"};
    case RecordKind::Event:
      return {"INSERT INTO event_log (time, level, source, text) VALUES (:time, :level, :source, :text)"};
    case RecordKind::LinkChange:
      return {"INSERT INTO link_changes (time, state) VALUES (:receivedAt, :state)"};
    case RecordKind::RequestQueued:
      // With its id: a request the spool file took has its id before the
      // store sees it.
      return {"INSERT INTO requests (id, queued_at, command, code, room, first_name, second_name, wake_up, "
              "idempotency_key, body_hash) VALUES (:id, :receivedAt, :command, :code, :room, :firstName, "
              ":secondName, :wakeUp, :idempotencyKey, :bodyHash)",
              "INSERT INTO guests (room, first_name, second_name, check_in_request, checked_in_at) "
              "SELECT :room, :firstName, :secondName, :id, :receivedAt WHERE :command = 'checkin' "
              "ON CONFLICT (room) DO UPDATE SET first_name = excluded.first_name, "
              "second_name = excluded.second_name, check_in_request = excluded.check_in_request, "
              "checked_in_at = excluded.checked_in_at",
              "INSERT INTO stays (check_in_request, room, first_name, second_name, checked_in_at) "
              "SELECT :id, :room, :firstName, :secondName, :receivedAt WHERE :command = 'checkin'"};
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

// The file itself is damaged: no retry mends it.
bool IsDamage(int code) { return (code & 0xFF) == SQLITE_CORRUPT || (code & 0xFF) == SQLITE_NOTADB; }

void Bind(sqlite3_stmt* statement, const StoreRecord& record, int duplicate, bool imported) {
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
    if (key == "imported") {
      sqlite3_bind_int(statement, i, imported ? 1 : 0);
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
// A request's columns, as FindRequest gives them.
constexpr const char* kFindRequest =
    "SELECT id, command, room, first_name, second_name, ifnull(wake_up, ''), queued_at, ifnull(finished_at, ''), "
    "ifnull(outcome, ''), ifnull(error, ''), ifnull(error_code, ''), ifnull(idempotency_key, ''), "
    "ifnull(body_hash, '') FROM requests ";

struct Prepared {
  sqlite3_stmt* statement = nullptr;
  Prepared(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement, nullptr); }
  ~Prepared() { sqlite3_finalize(statement); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;
};

}  // namespace

Store::Store(StoreOptions options)
    : options_(std::move(options)),
      spoolPath_(options_.spoolPath.empty() ? options_.path + ".spool" : options_.spoolPath),
      spoolFile_(spoolPath_),
      spool_(options_.spoolCapacity) {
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
  auto close = [&] {
    sqlite3_finalize(begin_);
    sqlite3_finalize(commit_);
    sqlite3_finalize(replayed_);
    sqlite3_finalize(findById_);
    sqlite3_finalize(findByKey_);
    begin_ = commit_ = replayed_ = findById_ = findByKey_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
  };
  auto fail = [&](const std::string& what) {
    std::string reason = what + ": " + (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
    close();
    throw std::runtime_error("cannot open the store " + options_.path + ": " + reason);
  };
  sqlite3_extended_result_codes(db_, 1);
  // Opening may wait for another program's write as long as it takes a
  // person to notice; only the records' writes must not.
  sqlite3_busy_timeout(db_, 5000);
  // A newer release's file is refused before the checks below write into
  // it (their probe, the journal mode) and left as it was found, its -wal
  // file too.
  if (opened == SQLITE_OK && NewerSchemaVersion(db_, error) != 0) {
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close();
    throw std::runtime_error("cannot open the store " + options_.path + ": " + error);
  }
  // Refused before any record comes: a store that cannot keep what the
  // host acknowledges must not be started on.
  std::string problem = opened != SQLITE_OK ? StoreProblemText(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_))
                                            : StoreStartProblem(db_);
  if (!problem.empty()) {
    // The last connection to close would fold the -wal into the file and
    // delete it: a damaged store and its log stay as they were found.
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    close();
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
    close();
    throw std::runtime_error("cannot open the store " + options_.path + ": " + error);
  }
  // The log's steady size is a small multiple of a checkpoint's worth of
  // pages; a larger transaction (an import) leaves it cut back to twice
  // that when it starts over.
  const std::string bound = "PRAGMA wal_autocheckpoint = " + std::to_string(options_.walCheckpointPages) +
                            "; PRAGMA journal_size_limit = " +
                            std::to_string(2LL * options_.walCheckpointPages * 4096);
  if (sqlite3_exec(db_, bound.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) fail("log bound");
  // Every record's transaction begins and ends so: prepared once.
  if (sqlite3_prepare_v3(db_, "BEGIN IMMEDIATE", -1, SQLITE_PREPARE_PERSISTENT, &begin_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, "COMMIT", -1, SQLITE_PREPARE_PERSISTENT, &commit_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_,
                         "INSERT INTO spool_replayed (spool, through) VALUES (?1, ?2) "
                         "ON CONFLICT (spool) DO UPDATE SET through = excluded.through",
                         -1, SQLITE_PREPARE_PERSISTENT, &replayed_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, (std::string(kFindRequest) + "WHERE id = ?1").c_str(), -1, SQLITE_PREPARE_PERSISTENT,
                         &findById_, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v3(db_, (std::string(kFindRequest) + "WHERE idempotency_key = ?1").c_str(), -1,
                         SQLITE_PREPARE_PERSISTENT, &findByKey_, nullptr) != SQLITE_OK)
    fail("prepare");
  try {
    std::string busy;
    // Told at once only when another process has it; a missing folder is
    // told when a record would need it.
    if (!spoolFile_.Claim(busy) && busy.find("another process") != std::string::npos)
      Tell("kelvaro-host: store " + options_.path + ": " + busy + "; this process keeps none");
    LoadSpoolFile();
  } catch (...) {
    close();
    throw;
  }
  sqlite3_busy_timeout(db_, options_.busyTimeoutMs);
  LoadCounts();
  status_.spoolCapacity = spool_.Capacity();
  status_.path = options_.path;
  status_.spoolPath = spoolPath_;
  {
    // What an earlier run left in the spool file goes in now.
    std::lock_guard<std::timed_mutex> lock(mutex_);
    DrainLocked();
  }
  DeliverAlarms();
  if (options_.retryThread) retry_ = std::thread([this] { RetryLoop(); });
}

Store::~Store() {
  Close();
  {
    // Events logged after Close (the host's last lines) still go in.
    std::lock_guard<std::timed_mutex> db(mutex_);
    FlushEventsLocked();
  }
  for (auto& [kind, list] : statements_)
    for (sqlite3_stmt* statement : list) sqlite3_finalize(statement);
  sqlite3_finalize(begin_);
  sqlite3_finalize(commit_);
  sqlite3_finalize(replayed_);
  sqlite3_finalize(findById_);
  sqlite3_finalize(findByKey_);
  sqlite3_close(db_);
}

std::size_t Store::Close() {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (closed_) return filed_.size() + spool_.Size();
    closed_ = stopping_ = true;
  }
  wake_.notify_all();
  if (retry_.joinable()) retry_.join();
  std::lock_guard<std::timed_mutex> db(mutex_);
  FlushEventsLocked();
  DrainLocked();
  std::lock_guard<std::mutex> lock(queueMutex_);
  // What only memory holds goes to the spool file now if it can: the next
  // start replays it.
  std::string error;
  std::vector<StoreRecord> none;
  EnqueueLocked(none, true, true, error);
  const std::size_t inFile = filed_.size(), inMemory = spool_.Size();
  for (; !spool_.Empty(); spool_.Pop())
    Tell("kelvaro-host: store " + options_.path + ": RECORD NOT STORED at exit: " + spool_.Front().JsonLine());
  if (inFile + inMemory != 0) {
    std::string where;
    if (inFile != 0)
      where = std::to_string(inFile) + " in the spool file " + spoolPath_ + " (the next start with this store replays them)";
    if (inMemory != 0)
      where += std::string(where.empty() ? "" : ", ") + std::to_string(inMemory) +
               " only in the lines RECORD NOT STORED above";
    Tell("kelvaro-host: ALARM: store " + options_.path + ": " + std::to_string(inFile + inMemory) +
         " records not in the store at exit: " + where);
  }
  NoteWaitingLocked();
  return inFile + inMemory;
}

void Store::Tell(const std::string& text) { options_.errorOut(text.back() == '\n' ? text : text + "\n"); }

void Store::Alarm(const std::string& text) {
  Tell("kelvaro-host: ALARM: " + text);
  if (!options_.alarm) return;
  std::lock_guard<std::mutex> lock(statusMutex_);
  alarms_.push_back("ALARM: " + text);
}

void Store::DeliverAlarms() {
  std::vector<std::string> alarms;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    alarms.swap(alarms_);
  }
  for (const std::string& text : alarms) options_.alarm(text);
}

// The spool file an earlier run left: its records after the offset the
// store last noted for it wait for their replay.
void Store::LoadSpoolFile() {
  std::vector<SpoolFile::Entry> entries;
  std::vector<std::string> notes;
  std::string error;
  auto through = [this](const std::string& id) -> std::int64_t {
    Prepared query(db_, "SELECT through FROM spool_replayed WHERE spool = ?1");
    if (query.statement == nullptr) return 0;
    sqlite3_bind_text(query.statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    return sqlite3_step(query.statement) == SQLITE_ROW ? sqlite3_column_int64(query.statement, 0) : 0;
  };
  if (!spoolFile_.Load(through, entries, notes, error))
    throw std::runtime_error(error + " (it holds records the exchange was told are kept)");
  for (const std::string& note : notes) Tell("kelvaro-host: store " + options_.path + ": " + note);
  for (SpoolFile::Entry& entry : entries) {
    if (entry.record.Kind() == RecordKind::RequestQueued)
      if (const auto* id = std::get_if<long long>(entry.record.Find("id")))
        nextRequestId_ = std::max<long>(nextRequestId_, static_cast<long>(*id) + 1);
    FileLocked(entry.span, entry.record.Kind());
  }
  entries.clear();
  if (!filed_.empty())
    Tell("kelvaro-host: store " + options_.path + ": " + std::to_string(filed_.size()) +
         " records of an earlier run wait in the spool file " + spoolPath_ + "; replaying them");
  Prepared requests(db_, "SELECT max(id) FROM requests");
  if (requests.statement != nullptr && sqlite3_step(requests.statement) == SQLITE_ROW)
    nextRequestId_ = std::max<long>(nextRequestId_, static_cast<long>(sqlite3_column_int64(requests.statement, 0)) + 1);
  NoteWaitingLocked();
}

// Once the file is gone its mark is of no more use; should the host die
// before this, the stale mark names a file that no longer exists.
void Store::ForgetSpoolFile(const std::string& id) {
  Prepared forget(db_, "DELETE FROM spool_replayed WHERE spool = ?1");
  if (forget.statement == nullptr) return;
  sqlite3_bind_text(forget.statement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_step(forget.statement);
}

void Store::LoadCounts() {
  today_ = Today();
  Prepared all(db_, "SELECT count(*), max(received_at), total(duplicate) FROM calls");
  Prepared today(db_, "SELECT count(*) FROM calls WHERE received_at >= ?1");
  if (all.statement != nullptr && sqlite3_step(all.statement) == SQLITE_ROW) {
    status_.recordsTotal = sqlite3_column_int64(all.statement, 0);
    status_.lastRecordUnix = UnixOfIso(ColumnText(all.statement, 1));
    status_.duplicatesTotal = static_cast<std::int64_t>(sqlite3_column_double(all.statement, 2));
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
bool Store::Apply(const StoreRecord& record, bool& duplicate, std::string& error, bool imported) {
  std::vector<sqlite3_stmt*>& statements = Statements(record.Kind());
  if (statements.empty()) {
    error = sqlite3_errmsg(db_);
    lastCode_ = sqlite3_extended_errcode(db_);
    return false;
  }
  auto step = [&](sqlite3_stmt* statement, int mark) {
    Bind(statement, record, mark, imported);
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


// One transaction: the events given (if any), then the batch's records,
// then, for records from the spool file, how far the file has been
// replayed: a crash either keeps both or neither.  The write lock is taken
// at BEGIN, so a writer elsewhere makes the transaction wait there (up to
// the busy timeout) instead of failing half-way.
bool Store::Run(Batch& batch, std::vector<StoreRecord>* events, std::string& error) {
  bool forced = false;
  for (const StoreRecord* record : batch.records) forced = forced || IsForcedToDisk(record->Kind());
  if (!SetSynchronous(forced, error)) return false;
  if (!Begin(error)) return false;
  bool duplicate = false;
  if (events != nullptr)
    for (const StoreRecord& event : *events)
      if (!Apply(event, duplicate, error)) return false;
  std::vector<bool> duplicates(batch.records.size(), false);
  std::vector<std::int64_t> rows(batch.records.size(), 0);
  batch.refused.assign(batch.records.size(), false);
  for (std::size_t i = 0; i < batch.records.size(); ++i) {
    if (Apply(*batch.records[i], duplicate, error)) {
      duplicates[i] = duplicate;
      // These kinds are one insert each: the row is theirs.
      const RecordKind kind = batch.records[i]->Kind();
      if (kind == RecordKind::Call || kind == RecordKind::RoomStatus || kind == RecordKind::WakeUpStatus)
        rows[i] = sqlite3_last_insert_rowid(db_);
      continue;
    }
    // A record the store refuses for what it holds would fail forever and
    // hold up every record behind it: it is set aside, told in full.
    if (batch.allOrNone || !IsRecordFault(lastCode_)) return false;
    batch.refused[i] = true;
  }
  if (!batch.spoolId.empty()) {
    sqlite3_reset(replayed_);
    sqlite3_bind_text(replayed_, 1, batch.spoolId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(replayed_, 2, batch.through);
    if (!Step(replayed_)) {
      error = sqlite3_errmsg(db_);
      lastCode_ = sqlite3_extended_errcode(db_);
      return false;
    }
  }
  if (!Commit(error)) return false;
  bool calls = false;
  for (std::size_t i = 0; i < batch.records.size(); ++i) {
    if (batch.refused[i]) continue;
    Committed(*batch.records[i], duplicates[i], rows[i]);
    calls = calls || batch.records[i]->Kind() == RecordKind::Call;
  }
  if (calls && options_.callsCommitted) options_.callsCommitted();
  return true;
}

Store::WriteResult Store::Write(Batch& batch, std::vector<StoreRecord>* events, std::string& error) {
  error.clear();
  lastCode_ = SQLITE_OK;
  if (Run(batch, events, error)) return WriteResult::Stored;
  Rollback();
  if ((lastCode_ & 0xFF) == SQLITE_FULL) {
    // On a small disk the log is what fills it: copied into the database
    // and cut to nothing, it gives its space back for one more try.
    sqlite3_exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    error.clear();
    lastCode_ = SQLITE_OK;
    if (Run(batch, events, error)) return WriteResult::Stored;
    Rollback();
  }
  return WriteResult::Failed;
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
  std::lock_guard<std::timed_mutex> db(mutex_);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (WaitingLocked()) {
      error = "records wait in the spool for the store";
      return false;
    }
  }
  Batch batch;
  batch.allOrNone = true;
  for (const StoreRecord& record : records) batch.records.push_back(&record);
  return Write(batch, nullptr, error) == WriteResult::Stored;
}

bool Store::WriteAll(const std::function<bool(sqlite3* db, const Writer& write, std::string& error)>& work,
                     std::string& error) {
  std::lock_guard<std::timed_mutex> db(mutex_);
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (WaitingLocked()) {
      error = "records wait in the spool for the store";
      return false;
    }
  }
  if (!SetSynchronous(true, error) || !Begin(error)) return false;
  const Writer write = [this](const StoreRecord& record, std::string& why) {
    bool duplicate = false;
    return Apply(record, duplicate, why, true);
  };
  if (work(db_, write, error) && Commit(error)) {
    if (options_.callsCommitted) options_.callsCommitted();
    return true;
  }
  Rollback();
  return false;
}

void Store::Committed(const StoreRecord& record, bool duplicate, std::int64_t row) {
  if (options_.stored) options_.stored(record, row, duplicate);
  if (record.Kind() == RecordKind::Call) {
    const std::string day = record.ReceivedAt().substr(0, 10);
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (day != today_) {
      today_ = day;
      status_.recordsToday = 0;
    }
    ++status_.recordsToday;
    ++status_.recordsTotal;
    if (duplicate) ++status_.duplicatesTotal;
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

void Store::Failed(const std::string& error, int code) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    spool_.AttemptFailed(Spool::Clock::now());
  }
  bool alarm = false;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    if (status_.healthy) {
      Tell("kelvaro-host: store " + options_.path + ": cannot write: " + error +
           "; records wait in the spool file " + spoolPath_ + " and are written when the store takes them again");
      status_.healthy = false;
      status_.failingSinceUnix = static_cast<std::int64_t>(time(nullptr));
    }
    status_.lastError = error;
    if (IsDamage(code) && !status_.damaged) {
      alarm = status_.damaged = true;
      status_.damagedSinceUnix = static_cast<std::int64_t>(time(nullptr));
      status_.damage = error;
    }
  }
  if (alarm)
    Alarm("the store " + options_.path + " is damaged (" + error + "): records go on into the spool file " +
          spoolPath_ + "; keep both and rebuild the store (see the operations guide)");
}

void Store::Spill(const StoreRecord& record, const std::string& why) {
  Tell("kelvaro-host: ALARM: " + why + ": RECORD NOT STORED: " + record.JsonLine());
  std::lock_guard<std::mutex> lock(statusMutex_);
  ++status_.notStored;
}

bool Store::ReadFiledLocked(const std::vector<SpoolFile::Span>& spans, std::vector<StoreRecord>& out,
                            std::vector<bool>& sound) {
  std::string error;
  if (spoolFile_.Read(spans, out, sound, error)) {
    for (std::size_t i = 0; i < sound.size(); ++i)
      if (!sound[i])
        Alarm("store " + options_.path + ": the spool file " + spoolPath_ + " has a line at offset " +
              std::to_string(spans[i].start) + " that no longer reads as written: skipped");
    return true;
  }
  Alarm("store " + options_.path + ": " + error);
  return false;
}

void Store::FileLocked(const SpoolFile::Span& span, RecordKind kind) {
  filed_.push_back(span);
  if (kind == RecordKind::RequestQueued || kind == RecordKind::Request || kind == RecordKind::RequestError ||
      kind == RecordKind::RequestUnsent)
    filedRequests_.push_back(span);
}

void Store::NoteWaitingLocked() {
  std::int64_t oldest = 0;
  if (!filed_.empty()) {
    if (filed_.front().start != oldestStart_) {
      std::vector<StoreRecord> front;
      std::vector<bool> sound;
      std::string error;
      oldestStart_ = filed_.front().start;
      oldestUnix_ = spoolFile_.Read({filed_.front()}, front, sound, error) && sound[0]
                        ? UnixOfIso(front[0].ReceivedAt())
                        : 0;
    }
    oldest = oldestUnix_;
  } else if (!spool_.Empty()) {
    oldest = UnixOfIso(spool_.Front().ReceivedAt());
  }
  std::lock_guard<std::mutex> lock(statusMutex_);
  status_.spoolFiled = filed_.size();
  status_.spooled = spool_.Size();
  status_.oldestWaitingUnix = oldest;
}

bool Store::EnqueueLocked(std::vector<StoreRecord>& records, bool sync, bool mayStayInMemory, std::string& error) {
  std::vector<SpoolFile::Span> spans;
  // Events that wait for a batch are older than these records: they go
  // ahead of them (not for requests, which must not stay in memory).
  if (!events_.empty() && mayStayInMemory) {
    records.insert(records.begin(), std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
    events_.clear();
  }
  // What memory holds is older than these: it goes to the file first.
  if (!spool_.Empty() && !memoryDraining_) {
    std::vector<const StoreRecord*> held;
    for (std::size_t i = 0; i < spool_.Size(); ++i) held.push_back(&spool_.At(i));
    if (spoolFile_.Append(held, true, spans, error)) {
      for (std::size_t i = 0; i < spans.size(); ++i, spool_.Pop()) FileLocked(spans[i], spool_.Front().Kind());
    }
  }
  bool filed = false;
  if (spool_.Empty() && !records.empty()) {
    std::vector<const StoreRecord*> batch;
    for (const StoreRecord& record : records) batch.push_back(&record);
    if (spoolFile_.Append(batch, sync, spans, error)) {
      for (std::size_t i = 0; i < spans.size(); ++i) FileLocked(spans[i], records[i].Kind());
      filed = true;
    }
  }
  const bool fileFails = !error.empty();
  if (fileFails != spoolFileFailing_) {
    spoolFileFailing_ = fileFails;
    {
      std::lock_guard<std::mutex> lock(statusMutex_);
      status_.spoolFileError = fileFails ? error : std::string();
    }
    if (fileFails)
      Alarm("store " + options_.path + ": " + error + ": records wait in memory, and are lost if the host dies");
    else
      Tell("kelvaro-host: store " + options_.path + ": the spool file " + spoolPath_ + " takes records again");
  }
  if (!filed && !records.empty()) {
    if (!mayStayInMemory) {
      NoteWaitingLocked();
      return false;
    }
    for (StoreRecord& record : records) {
      if (!spool_.Push(record))
        Spill(record, "the store and its spool file are failing and the memory's spool is full (" +
                          std::to_string(spool_.Size()) + " waiting)");
    }
  }
  records.clear();
  NoteWaitingLocked();
  return true;
}

void Store::Enqueue(std::vector<StoreRecord> records) {
  bool forced = false;
  for (const StoreRecord& record : records) forced = forced || IsForcedToDisk(record.Kind());
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    std::string error;
    // An event needs no sync of its own: the next bill's carries it.
    EnqueueLocked(records, forced, true, error);
  }
  wake_.notify_one();
}

Store::Connection Store::TakeConnection(std::unique_lock<std::timed_mutex>& db) {
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (WaitingLocked()) return Connection::Waiting;
  }
  if (!db.try_lock_for(std::chrono::milliseconds(options_.busyTimeoutMs))) return Connection::Busy;
  std::lock_guard<std::mutex> lock(queueMutex_);
  // The retry thread may have set records aside while this one waited.
  if (WaitingLocked()) {
    db.unlock();
    return Connection::Waiting;
  }
  return Connection::Taken;
}

void Store::Post(StoreRecord record) {
  {
    std::unique_lock<std::timed_mutex> db(mutex_, std::defer_lock);
    // Every record posted here is forced to disk, and every page its
    // commit writes makes that wait longer: the events stay out of it and
    // go in batches of their own (which the next sync makes durable
    // anyway).  This keeps a call at about two pages, its row and its
    // unique key.
    if (TakeConnection(db) == Connection::Taken) {
      Batch batch;
      batch.records.push_back(&record);
      std::string error;
      if (Write(batch, nullptr, error) == WriteResult::Stored) {
        if (batch.refused[0]) Spill(record, "the store refused a record (" + error + ")");
        db.unlock();
        DeliverAlarms();
        return;
      }
      Failed(error, lastCode_);
    }
  }
  std::vector<StoreRecord> one;
  one.push_back(std::move(record));
  Enqueue(std::move(one));
  DeliverAlarms();
}

void Store::FlushEventsLocked() {
  std::vector<StoreRecord> events;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (events_.empty()) return;
    events.swap(events_);
    if (WaitingLocked()) {
      std::string error;
      EnqueueLocked(events, false, true, error);
      return;
    }
  }
  Batch none;
  std::string error;
  if (Write(none, &events, error) == WriteResult::Stored) return;
  Failed(error, lastCode_);
  Enqueue(std::move(events));
}

// Replays what waits, oldest first, in batches: the spool file's records
// with the mark of how far the file is replayed, then the memory's.  The
// queue's lock is held only to copy a batch out and to take it off, so
// that Post goes on meanwhile.
bool Store::DrainLocked() {
  std::size_t written = 0;
  for (;;) {
    std::vector<StoreRecord> copies;
    std::vector<bool> sound;
    Batch batch;
    bool fromMemory = false;
    std::string finished;  // the id of a spool file the store now has all of
    {
      std::lock_guard<std::mutex> lock(queueMutex_);
      if (!filed_.empty()) {
        const std::vector<SpoolFile::Span> spans(
            filed_.begin(), filed_.begin() + static_cast<long>(std::min(filed_.size(), options_.replayBatch)));
        if (!ReadFiledLocked(spans, copies, sound)) {
          spool_.AttemptFailed(Spool::Clock::now());
          return false;
        }
        batch.spoolId = spoolFile_.Id();
        batch.through = spans.back().end;
      } else if (!spool_.Empty()) {
        for (std::size_t i = 0; i < spool_.Size() && i < options_.replayBatch; ++i) copies.push_back(spool_.At(i));
        sound.assign(copies.size(), true);
        fromMemory = memoryDraining_ = true;
      }
      if (spoolFile_.Open() && filed_.empty()) {
        finished = spoolFile_.Id();
        std::string error;
        if (!spoolFile_.Remove(error)) Tell("kelvaro-host: store " + options_.path + ": " + error);
        NoteWaitingLocked();
      }
    }
    if (!finished.empty()) ForgetSpoolFile(finished);
    if (copies.empty()) break;
    for (std::size_t i = 0; i < copies.size(); ++i)
      if (sound[i]) batch.records.push_back(&copies[i]);
    std::string error;
    const WriteResult result = Write(batch, nullptr, error);
    if (result == WriteResult::Failed) {
      {
        std::lock_guard<std::mutex> lock(queueMutex_);
        if (fromMemory) memoryDraining_ = false;
      }
      Failed(error, lastCode_);
      return false;
    }
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (fromMemory) memoryDraining_ = false;
    for (std::size_t i = 0; i < batch.records.size(); ++i)
      if (batch.refused[i]) Spill(*batch.records[i], "the store refused a record (" + error + ")");
    for (std::size_t i = 0; i < copies.size(); ++i) {
      if (fromMemory) spool_.Pop();
      else filed_.pop_front();
    }
    while (!filedRequests_.empty() && (filed_.empty() || filedRequests_.front().start < filed_.front().start))
      filedRequests_.pop_front();
    written += copies.size();
    NoteWaitingLocked();
  }
  std::lock_guard<std::mutex> queue(queueMutex_);
  spool_.AttemptSucceeded();
  std::lock_guard<std::mutex> lock(statusMutex_);
  if (!status_.healthy) {
    Tell("kelvaro-host: store " + options_.path + ": writing again; " + std::to_string(written) +
         " records taken from the spool");
    status_.healthy = true;
    status_.lastError.clear();
    status_.failingSinceUnix = 0;
  }
  return true;
}

bool Store::Drain() {
  {
    std::lock_guard<std::timed_mutex> db(mutex_);
    FlushEventsLocked();
    DrainLocked();
  }
  DeliverAlarms();
  std::lock_guard<std::mutex> lock(queueMutex_);
  return !WaitingLocked() && events_.empty();
}

void Store::RetryLoop() {
  std::unique_lock<std::mutex> lock(queueMutex_);
  while (!stopping_) {
    if (!WaitingLocked() && events_.empty()) {
      retryIdle_ = true;
      wake_.wait(lock);
      retryIdle_ = false;
    } else if (!WaitingLocked() && events_.size() < kEventBatch) {
      wake_.wait_until(lock, eventsDue_);
    } else if (WaitingLocked()) {
      wake_.wait_until(lock, spool_.NextAttempt());
    }
    if (stopping_) break;
    const auto now = Spool::Clock::now();
    const bool flush = !events_.empty() && (now >= eventsDue_ || events_.size() >= kEventBatch);
    const bool drain = WaitingLocked() && spool_.Due(now);
    if (!flush && !drain) continue;
    lock.unlock();
    {
      std::lock_guard<std::timed_mutex> db(mutex_);
      if (drain) DrainLocked();
      if (flush) FlushEventsLocked();
    }
    DeliverAlarms();
    lock.lock();
  }
}

void Store::LogEvent(LogLevel level, std::string_view time, std::string_view source, std::string_view utf8Text) {
  StoreRecord event(RecordKind::Event);
  event.Text("time", time).Text("level", LogLevelName(level)).Text("source", source).Text("text", utf8Text);
  std::unique_lock<std::mutex> lock(queueMutex_);
  if (WaitingLocked()) {
    std::vector<StoreRecord> one;
    one.push_back(std::move(event));
    std::string error;
    EnqueueLocked(one, false, true, error);  // behind the records that wait
    return;
  }
  // An event is no bill: it waits a moment, to share a transaction with
  // other events instead of paying for one of its own.  The retry thread
  // writes them, never the thread that logs.
  events_.push_back(std::move(event));
  if (events_.size() == 1) eventsDue_ = Spool::Clock::now() + kEventDelay;
  // Only a retry thread asleep without a deadline (or a full batch) needs
  // telling; waking it for every call would cost more than the events'
  // own transactions.
  if ((events_.size() == 1 && retryIdle_) || events_.size() == kEventBatch) {
    lock.unlock();
    wake_.notify_one();
  }
}

std::optional<std::vector<long>> Store::AddRequests(const std::vector<FrontOfficeRequest>& requests,
                                                    std::string& error) {
  std::vector<StoreRecord> records;
  std::vector<long> ids;
  long first = 0;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    first = nextRequestId_;
    nextRequestId_ += static_cast<long>(requests.size());
  }
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const FrontOfficeRequest& request = requests[i];
    ids.push_back(first + static_cast<long>(i));
    StoreRecord& record = records.emplace_back(RecordKind::RequestQueued);
    record.Integer("id", ids.back()).Text("command", request.command).Text("code", request.code);
    record.Text("room", request.room)
        .Text("firstName", Cp1250ToUtf8(request.firstName))
        .Text("secondName", Cp1250ToUtf8(request.secondName))
        .TextOrNull("wakeUp", request.wakeUpText);
    // Kept with the request, through the spool file too, so that a client's
    // repeat finds it however the request was committed.
    if (!request.idempotencyKey.empty())
      record.Text("idempotencyKey", request.idempotencyKey).Text("bodyHash", request.bodyHash);
  }
  std::string storeError;
  {
    std::unique_lock<std::timed_mutex> db(mutex_, std::defer_lock);
    const Connection taken = TakeConnection(db);
    if (taken == Connection::Taken) {
      Batch batch;
      batch.allOrNone = true;
      for (const StoreRecord& record : records) batch.records.push_back(&record);
      if (Write(batch, nullptr, storeError) == WriteResult::Stored) return ids;
      Failed(storeError, lastCode_);
    } else if (taken == Connection::Busy) {
      storeError = "the store is busy";
    }
  }
  // Committed to the spool file is committed: the replay gives the store
  // the same ids.
  std::string fileError;
  bool filed = false;
  {
    std::lock_guard<std::mutex> lock(queueMutex_);
    filed = EnqueueLocked(records, true, false, fileError);
    if (!filed && nextRequestId_ == first + static_cast<long>(requests.size())) nextRequestId_ = first;
  }
  DeliverAlarms();
  if (filed) {
    wake_.notify_one();
    return ids;
  }
  error = (storeError.empty() ? std::string("records wait for the store") : storeError) +
          "; the spool file neither: " + fileError;
  return std::nullopt;
}

std::vector<FrontOfficeRequest> Store::PendingRequests() {
  std::lock_guard<std::timed_mutex> db(mutex_);
  std::vector<FrontOfficeRequest> out;
  Prepared query(db_,
                 "SELECT id, command, code, room, first_name, second_name, wake_up FROM requests "
                 "WHERE outcome IS NULL OR outcome = 'not-sent-at-stop' ORDER BY id");
  auto add = [&](long id, std::string command, std::string code, std::string room, const std::string& first,
                 const std::string& second, std::string wakeUp) {
    FrontOfficeRequest request;
    request.id = id;
    request.command = std::move(command);
    request.code = std::move(code);
    request.room = std::move(room);
    request.firstName = ToCp1250(first);
    request.secondName = ToCp1250(second);
    SetWakeUp(request, wakeUp);
    out.push_back(std::move(request));
  };
  while (query.statement != nullptr && sqlite3_step(query.statement) == SQLITE_ROW) {
    add(static_cast<long>(sqlite3_column_int64(query.statement, 0)), ColumnText(query.statement, 1),
        ColumnText(query.statement, 2), ColumnText(query.statement, 3), ColumnText(query.statement, 4),
        ColumnText(query.statement, 5), ColumnText(query.statement, 6));
  }
  // Those the spool file took and the store has not yet, unless their
  // outcome waits there too.
  std::lock_guard<std::mutex> lock(queueMutex_);
  auto text = [](const StoreRecord& record, const char* name) {
    const auto* value = std::get_if<std::string>(record.Find(name));
    return value != nullptr ? *value : std::string();
  };
  auto id = [](const StoreRecord& record) {
    const auto* value = std::get_if<long long>(record.Find("id"));
    return value != nullptr ? static_cast<long>(*value) : 0L;
  };
  std::vector<StoreRecord> filed;
  std::vector<bool> sound;
  ReadFiledLocked(FiledRequestsLocked(), filed, sound);
  std::vector<long> finished;
  for (const StoreRecord& r : filed)
    if (r.Kind() == RecordKind::Request) finished.push_back(id(r));
  for (const StoreRecord& r : filed) {
    if (r.Kind() != RecordKind::RequestQueued ||
        std::find(finished.begin(), finished.end(), id(r)) != finished.end())
      continue;
    add(id(r), text(r, "command"), text(r, "code"), text(r, "room"), text(r, "firstName"), text(r, "secondName"),
        text(r, "wakeUp"));
  }
  return out;
}

std::vector<StoredGuest> Store::Guests() {
  std::lock_guard<std::timed_mutex> db(mutex_);
  std::map<std::string, StoredGuest> guests;
  Prepared query(db_, "SELECT room, first_name, second_name, check_in_request FROM guests ORDER BY room");
  while (query.statement != nullptr && sqlite3_step(query.statement) == SQLITE_ROW) {
    StoredGuest guest{ColumnText(query.statement, 0), ToCp1250(ColumnText(query.statement, 1)),
                      ToCp1250(ColumnText(query.statement, 2)),
                      static_cast<long>(sqlite3_column_int64(query.statement, 3))};
    guests[guest.room] = guest;
  }
  // As the replay of the spool file will leave them.
  std::lock_guard<std::mutex> lock(queueMutex_);
  std::vector<StoreRecord> filed;
  std::vector<bool> sound;
  ReadFiledLocked(FiledRequestsLocked(), filed, sound);
  for (const StoreRecord& r : filed) {
    const auto* room = std::get_if<std::string>(r.Find("room"));
    const auto* command = std::get_if<std::string>(r.Find("command"));
    const auto* id = std::get_if<long long>(r.Find("id"));
    if (room == nullptr || command == nullptr || id == nullptr) continue;
    if (r.Kind() == RecordKind::RequestQueued && *command == "checkin") {
      const auto* first = std::get_if<std::string>(r.Find("firstName"));
      const auto* second = std::get_if<std::string>(r.Find("secondName"));
      guests[*room] = StoredGuest{*room, ToCp1250(first != nullptr ? *first : ""),
                                  ToCp1250(second != nullptr ? *second : ""), static_cast<long>(*id)};
    } else if (r.Kind() == RecordKind::Request && *command == "checkout") {
      auto it = guests.find(*room);
      if (it != guests.end() && it->second.checkInRequest < *id) guests.erase(it);
    }
  }
  std::vector<StoredGuest> out;
  for (auto& [room, guest] : guests) out.push_back(std::move(guest));
  return out;
}

std::optional<StoredRequest> Store::FindRequest(long id, std::string* error) {
  return FindRequestWhere(id, "", error);
}

std::optional<StoredRequest> Store::FindRequestByKey(const std::string& key, std::string* error) {
  if (error != nullptr) error->clear();
  if (key.empty()) return std::nullopt;
  return FindRequestWhere(0, key, error);
}

// By id when key is "", else by key.
std::optional<StoredRequest> Store::FindRequestWhere(long id, const std::string& key, std::string* error) {
  if (error != nullptr) error->clear();
  std::lock_guard<std::timed_mutex> db(mutex_);
  std::optional<StoredRequest> found;
  sqlite3_stmt* query = key.empty() ? findById_ : findByKey_;
  if (key.empty()) sqlite3_bind_int64(query, 1, id);
  else sqlite3_bind_text(query, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(query);
  // A read that failed has not shown that there is none: the caller must
  // not take a key for unused (and queue its request again) on it.
  std::string unread;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) unread = sqlite3_errmsg(db_);
  if (rc == SQLITE_ROW) {
    StoredRequest& r = found.emplace();
    r.id = static_cast<long>(sqlite3_column_int64(query, 0));
    std::string* texts[] = {&r.command,    &r.room,    &r.firstName, &r.secondName,    &r.wakeUp,
                            &r.queuedAt,   &r.finishedAt, &r.outcome, &r.error, &r.errorCode,
                            &r.idempotencyKey, &r.bodyHash};
    for (int i = 0; i < static_cast<int>(std::size(texts)); ++i) *texts[i] = ColumnText(query, i + 1);
  }
  sqlite3_reset(query);
  sqlite3_clear_bindings(query);
  // Told unless the spool file holds the request (its records all wait
  // there then, behind its queuing).
  auto tellUnread = [&] {
    if (!found && !unread.empty() && error != nullptr) *error = "the store cannot be read: " + unread;
  };
  // What waits in the spool file, in order, as its replay will apply it.
  std::lock_guard<std::mutex> lock(queueMutex_);
  if (filedRequests_.empty()) {
    tellUnread();
    return found;
  }
  std::vector<StoreRecord> filed;
  std::vector<bool> sound;
  ReadFiledLocked(FiledRequestsLocked(), filed, sound);
  auto text = [](const StoreRecord& r, const char* name) {
    const auto* value = std::get_if<std::string>(r.Find(name));
    return value != nullptr ? *value : std::string();
  };
  for (const StoreRecord& r : filed) {
    const auto* rid = std::get_if<long long>(r.Find("id"));
    if (rid == nullptr) continue;
    if (r.Kind() == RecordKind::RequestQueued && !found &&
        (key.empty() ? *rid == id : text(r, "idempotencyKey") == key)) {
      StoredRequest& q = found.emplace();
      q.id = static_cast<long>(*rid);
      q.command = text(r, "command");
      q.room = text(r, "room");
      q.firstName = text(r, "firstName");
      q.secondName = text(r, "secondName");
      q.wakeUp = text(r, "wakeUp");
      q.queuedAt = r.ReceivedAt();
      q.idempotencyKey = text(r, "idempotencyKey");
      q.bodyHash = text(r, "bodyHash");
      continue;
    }
    if (!found || *rid != found->id) continue;
    // The same rules as the statements of these kinds.
    if (r.Kind() == RecordKind::Request) {
      const std::string outcome = text(r, "outcome");
      found->outcome = found->errorCode == "0003" ? "unknown-code" : outcome == "unconfirmed" ? "unanswered" : outcome;
      found->error = text(r, "error");
      found->finishedAt = r.ReceivedAt();
    } else if (r.Kind() == RecordKind::RequestError) {
      found->errorCode = text(r, "code");
    } else if (r.Kind() == RecordKind::RequestUnsent &&
               (found->outcome.empty() || found->outcome == "not-sent-at-stop")) {
      found->outcome = "not-sent-at-stop";
      found->finishedAt = r.ReceivedAt();
    }
  }
  tellUnread();
  return found;
}

StoreStatus Store::Status() const {
  StoreStatus status;
  {
    std::lock_guard<std::mutex> lock(statusMutex_);
    status = status_;
    if (Today() != today_) status.recordsToday = 0;  // no call yet since midnight
  }
  // From the file system, not the connection: never waits for a write.
  struct stat file {};
  if (::stat((options_.path + "-wal").c_str(), &file) == 0) status.walBytes = static_cast<std::int64_t>(file.st_size);
  if (::stat(spoolPath_.c_str(), &file) == 0) status.spoolFileBytes = static_cast<std::int64_t>(file.st_size);
  const std::size_t slash = options_.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : options_.path.substr(0, slash);
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) == 0)
    status.freeBytes = static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
  return status;
}

}  // namespace kelvaro::host
