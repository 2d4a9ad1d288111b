#include "store/AlreadyStored.h"

#include <sqlite3.h>

#include <cstring>
#include <vector>

namespace kelvaro::host {
namespace {

struct KeyField {
  const char* field;   // the record's name
  const char* column;  // the table's
};

// The fields that make two records the same: for a call its unique key,
// for a status all but the time of receipt (a live status and its copy in
// a records file differ there by the moment the file was written).
std::vector<KeyField> KeyOf(RecordKind kind) {
  switch (kind) {
    case RecordKind::Call:
      return {{"room", "room"},           {"start", "start"},   {"startStatus", "start_status"},
              {"duration", "duration"},   {"calledNumber", "called_number"}, {"charge", "charge"},
              {"impulses", "impulses"}};
    case RecordKind::RoomStatus:
      return {{"code", "code"}, {"time", "time"},         {"timeStatus", "time_status"},
              {"room", "room"}, {"employer", "employer"}, {"status", "status"}};
    case RecordKind::WakeUpStatus:
      return {{"code", "code"},         {"time", "time"}, {"timeStatus", "time_status"}, {"wakeUp", "wake_up"},
              {"wakeUpStatus", "wake_up_status"}, {"room", "room"}, {"text", "text"}};
    default: return {};
  }
}

const char* TableOf(RecordKind kind) {
  switch (kind) {
    case RecordKind::Call: return "calls";
    case RecordKind::RoomStatus: return "room_status";
    case RecordKind::WakeUpStatus: return "wakeup_status";
    default: return nullptr;
  }
}

// Each value tagged with its type, so that 1 and "1" and a NULL differ,
// and a charge compares by its exact bits.
void AppendText(std::string& key, const char* text, std::size_t size) {
  key += 'T';
  key += std::to_string(size);
  key += ':';
  key.append(text, size);
}
void AppendInteger(std::string& key, long long value) { key += 'I' + std::to_string(value) + ';'; }
void AppendReal(std::string& key, double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  key += 'R' + std::to_string(bits) + ';';
}

std::string RecordKey(const StoreRecord& record) {
  std::string key;
  for (const KeyField& part : KeyOf(record.Kind())) {
    const StoreRecord::Value* value = record.Find(part.field);
    if (value == nullptr || std::holds_alternative<std::monostate>(*value)) key += 'N';
    else if (auto* n = std::get_if<long long>(value)) AppendInteger(key, *n);
    else if (auto* d = std::get_if<double>(value)) AppendReal(key, *d);
    else if (auto* s = std::get_if<std::string>(value)) AppendText(key, s->data(), s->size());
    else AppendInteger(key, std::get<bool>(*value) ? 1 : 0);
  }
  return key;
}

// The same key from a row whose columns are the key's columns in order.
std::string RowKey(sqlite3_stmt* row) {
  std::string key;
  for (int i = 0; i < sqlite3_column_count(row); ++i) {
    switch (sqlite3_column_type(row, i)) {
      case SQLITE_NULL: key += 'N'; break;
      case SQLITE_INTEGER: AppendInteger(key, sqlite3_column_int64(row, i)); break;
      case SQLITE_FLOAT: AppendReal(key, sqlite3_column_double(row, i)); break;
      default:
        AppendText(key, reinterpret_cast<const char*>(sqlite3_column_text(row, i)),
                   static_cast<std::size_t>(sqlite3_column_bytes(row, i)));
    }
  }
  return key;
}

std::string Columns(RecordKind kind) {
  std::string out;
  for (const KeyField& part : KeyOf(kind)) out += (out.empty() ? "" : ", ") + std::string(part.column);
  return out;
}

// Statements finalized on every path.
struct Query {
  sqlite3_stmt* statement = nullptr;
  int rc;
  Query(sqlite3* db, const std::string& sql) : rc(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr)) {}
  ~Query() { sqlite3_finalize(statement); }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
};

bool Failed(sqlite3* db, std::string& error) {
  error = sqlite3_errmsg(db);
  return false;
}

// Every row of sql (which selects a key's columns) counted into counts.
bool CountRows(sqlite3* db, const std::string& sql, std::int64_t lastId, std::map<std::string, long long>& counts,
               std::string& error) {
  Query rows(db, sql);
  if (rows.rc != SQLITE_OK) return Failed(db, error);
  sqlite3_bind_int64(rows.statement, 1, lastId);
  int rc;
  while ((rc = sqlite3_step(rows.statement)) == SQLITE_ROW) ++counts[RowKey(rows.statement)];
  return rc == SQLITE_DONE || Failed(db, error);
}

void BindValue(sqlite3_stmt* statement, int i, const StoreRecord::Value* value) {
  if (value == nullptr || std::holds_alternative<std::monostate>(*value)) sqlite3_bind_null(statement, i);
  else if (auto* n = std::get_if<long long>(value)) sqlite3_bind_int64(statement, i, *n);
  else if (auto* d = std::get_if<double>(value)) sqlite3_bind_double(statement, i, *d);
  else if (auto* s = std::get_if<std::string>(value))
    sqlite3_bind_text(statement, i, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  else sqlite3_bind_int(statement, i, std::get<bool>(*value) ? 1 : 0);
}

}  // namespace

bool FindImportedFile(sqlite3* db, const std::string& sha256, std::optional<ImportedFile>& found,
                      std::string& error) {
  found.reset();
  Query query(db, "SELECT name, imported_at, records, added FROM imported_files WHERE sha256 = ?1");
  if (query.rc != SQLITE_OK) return Failed(db, error);
  sqlite3_bind_text(query.statement, 1, sha256.c_str(), -1, SQLITE_TRANSIENT);
  const int rc = sqlite3_step(query.statement);
  if (rc == SQLITE_ROW) {
    found = ImportedFile{reinterpret_cast<const char*>(sqlite3_column_text(query.statement, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(query.statement, 1)),
                         sqlite3_column_int64(query.statement, 2), sqlite3_column_int64(query.statement, 3)};
    return true;
  }
  return rc == SQLITE_DONE || Failed(db, error);
}

bool MarkImportedFile(sqlite3* db, const std::string& sha256, const ImportedFile& file, std::string& error) {
  Query insert(db, "INSERT INTO imported_files (sha256, name, imported_at, records, added) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (insert.rc != SQLITE_OK) return Failed(db, error);
  sqlite3_bind_text(insert.statement, 1, sha256.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.statement, 2, file.name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(insert.statement, 3, file.importedAt.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(insert.statement, 4, file.records);
  sqlite3_bind_int64(insert.statement, 5, file.added);
  return sqlite3_step(insert.statement) == SQLITE_DONE || Failed(db, error);
}

StoredCopies::StoredCopies(sqlite3* db, std::string& error, bool& ok) : db_(db) {
  ok = false;
  for (RecordKind kind : {RecordKind::Call, RecordKind::RoomStatus, RecordKind::WakeUpStatus}) {
    Query last(db, std::string("SELECT ifnull(max(id), 0) FROM ") + TableOf(kind));
    if (last.rc != SQLITE_OK || sqlite3_step(last.statement) != SQLITE_ROW) {
      Failed(db, error);
      return;
    }
    lastId_[kind] = sqlite3_column_int64(last.statement, 0);
  }
  // The keys the store holds that the import has asked for, in a table of
  // the connection's temporary database: SQLite keeps it in a file of its
  // own past its page cache, so an import that overlaps a big store costs
  // no more memory than a small one.
  if (sqlite3_exec(db,
                   "DROP TABLE IF EXISTS temp.import_copies; CREATE TEMP TABLE import_copies ("
                   "key BLOB PRIMARY KEY, copies INTEGER NOT NULL, used INTEGER NOT NULL) WITHOUT ROWID",
                   nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(db, "SELECT copies, used FROM temp.import_copies WHERE key = ?1", -1, &find_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db, "UPDATE temp.import_copies SET used = used + 1 WHERE key = ?1", -1, &use_, nullptr) !=
          SQLITE_OK ||
      sqlite3_prepare_v2(db,
                         "INSERT INTO temp.import_copies (key, copies, used) VALUES (?1, ?2, ?3) "
                         "ON CONFLICT (key) DO UPDATE SET copies = copies + excluded.copies",
                         -1, &add_, nullptr) != SQLITE_OK) {
    Failed(db, error);
    return;
  }
  ok = true;
}

StoredCopies::~StoredCopies() {
  sqlite3_finalize(find_);
  sqlite3_finalize(use_);
  sqlite3_finalize(add_);
  sqlite3_exec(db_, "DROP TABLE IF EXISTS temp.import_copies", nullptr, nullptr, nullptr);
}

bool StoredCopies::Run(sqlite3_stmt* statement, const std::string& key, long long copies, long long used,
                       std::string& error) {
  sqlite3_reset(statement);
  sqlite3_bind_blob(statement, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  if (sqlite3_bind_parameter_count(statement) >= 3) {
    sqlite3_bind_int64(statement, 2, copies);
    sqlite3_bind_int64(statement, 3, used);
  }
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE || Failed(db_, error);
}

bool StoredCopies::Find(const std::string& key, bool& found, long long& copies, long long& used,
                        std::string& error) {
  sqlite3_reset(find_);
  sqlite3_bind_blob(find_, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(find_);
  found = rc == SQLITE_ROW;
  if (found) {
    copies = sqlite3_column_int64(find_, 0);
    used = sqlite3_column_int64(find_, 1);
  }
  sqlite3_reset(find_);
  return rc == SQLITE_ROW || rc == SQLITE_DONE || Failed(db_, error);
}

bool StoredCopies::Matched(const StoreRecord& record, bool& matched, std::string& error) {
  matched = false;
  if (TableOf(record.Kind()) == nullptr) return true;
  const std::string key = static_cast<char>('0' + static_cast<int>(record.Kind())) + RecordKey(record);
  bool found = false;
  long long copies = 0, used = 0;
  if (!Find(key, found, copies, used, error)) return false;
  if (found) {
    if (used >= copies) return true;
    matched = true;
    return Run(use_, key, 0, 0, error);
  }
  if (record.Kind() == RecordKind::Call) {
    // Only what the store holds is remembered: a call the store does not
    // have is asked of the unique index again when it comes again.
    if (!CallCopies(record, key, copies, error)) return false;
    if (copies == 0) return true;
    matched = true;
    return Run(add_, key, copies, 1, error);
  }
  if (statusesLoaded_.count(record.Kind()) > 0) return true;  // they are all in: this one is not
  if (!LoadStatuses(record.Kind(), error)) return false;
  statusesLoaded_.insert(record.Kind());
  return Matched(record, matched, error);
}

// How many copies of the call the store held before the import: its
// original, looked up in the unique index, and, only when there is one,
// its duplicates, counted in one scan of the duplicate rows (they are few).
bool StoredCopies::CallCopies(const StoreRecord& record, const std::string& key, long long& copies,
                              std::string& error) {
  copies = 0;
  Query original(db_,
                 "SELECT 1 FROM calls WHERE room = ?1 AND ifnull(start, '') = ifnull(?2, '') AND start_status = ?3 "
                 "AND ifnull(duration, -1) = ifnull(?4, -1) AND called_number = ?5 AND charge = ?6 "
                 "AND impulses = ?7 AND duplicate = 0 AND id <= ?8");
  if (original.rc != SQLITE_OK) return Failed(db_, error);
  int i = 0;
  for (const KeyField& part : KeyOf(RecordKind::Call)) BindValue(original.statement, ++i, record.Find(part.field));
  sqlite3_bind_int64(original.statement, 8, lastId_[RecordKind::Call]);
  const int rc = sqlite3_step(original.statement);
  if (rc == SQLITE_DONE) return true;
  if (rc != SQLITE_ROW) return Failed(db_, error);
  if (!callDuplicatesLoaded_) {
    callDuplicatesLoaded_ =
        CountRows(db_, "SELECT " + Columns(RecordKind::Call) + " FROM calls WHERE duplicate = 1 AND id <= ?1",
                  lastId_[RecordKind::Call], callDuplicates_, error);
    if (!callDuplicatesLoaded_) return false;
  }
  auto duplicates = callDuplicates_.find(key.substr(1));
  copies = 1 + (duplicates != callDuplicates_.end() ? duplicates->second : 0);
  return true;
}

// The statuses have no index: one scan of the kind's table counts them all
// into the table of copies.
bool StoredCopies::LoadStatuses(RecordKind kind, std::string& error) {
  Query rows(db_, "SELECT " + Columns(kind) + " FROM " + TableOf(kind) + " WHERE id <= ?1");
  if (rows.rc != SQLITE_OK) return Failed(db_, error);
  sqlite3_bind_int64(rows.statement, 1, lastId_[kind]);
  const char tag = static_cast<char>('0' + static_cast<int>(kind));
  int rc;
  while ((rc = sqlite3_step(rows.statement)) == SQLITE_ROW)
    if (!Run(add_, tag + RowKey(rows.statement), 1, 0, error)) return false;
  return rc == SQLITE_DONE || Failed(db_, error);
}

}  // namespace kelvaro::host
