#include "store/Export.h"

#include <sqlite3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/FileWrite.h"
#include "base/JsonText.h"
#include "base/OleDate.h"

namespace kelvaro::host {
namespace {

const char kDefaultStore[] = "kelvaro-host.db";

// What each kind exports: the column names are the names of the JSON
// records, so an export reads like the live stream plus the time of receipt
// and, for a call, where it stands in the posting queue and whose it is
// (an import of the export keeps both: a store rebuilt from it bills what
// still waited, and nothing twice).
struct ExportKind {
  const char* name;
  const char* query;
};

const ExportKind kKinds[] = {
    {"calls",
     "SELECT 'call' AS type, id, received_at AS receivedAt, code, room, start, start_status AS startStatus, "
     "duration, called_number AS calledNumber, charge, impulses, duplicate, posting_state AS postingState, "
     "posting_reference AS postingReference, posted_at AS postedAt, posting_reason AS postingReason, "
     "posting_note AS postingNote, guest, guest_check_in AS guestCheckIn, guest_first_name AS guestFirstName, "
     "guest_second_name AS guestSecondName, guest_left_at AS guestLeftAt FROM calls "
     "WHERE received_at >= ?1 AND received_at < ?2 ORDER BY received_at, id"},
    {"room-status",
     "SELECT 'room-status' AS type, id, received_at AS receivedAt, code, time, time_status AS timeStatus, room, "
     "employer, status FROM room_status WHERE received_at >= ?1 AND received_at < ?2 ORDER BY received_at, id"},
    {"wakeup-status",
     "SELECT 'wakeup-status' AS type, id, received_at AS receivedAt, code, time, time_status AS timeStatus, "
     "wake_up AS wakeUp, wake_up_status AS wakeUpStatus, room, text FROM wakeup_status "
     "WHERE received_at >= ?1 AND received_at < ?2 ORDER BY received_at, id"},
};

void Out(const std::string& text) { WriteFully(1, text); }
void Err(const std::string& text) { WriteFully(2, "kelvaro-host: " + text + "\n"); }

// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM" or "YYYY-MM-DDTHH:MM:SS" (a blank for
// the T too) to the stored form; false when it is none of these.
bool NormalMoment(std::string text, std::string& out) {
  if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
  if (text.size() == 10) text += "T00:00:00";
  else if (text.size() == 16) text += ":00";
  CivilDateTime c;
  char t = 0;
  int used = 0;
  if (text.size() != 19 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &c.year, &c.month, &c.day, &t, &c.hour, &c.minute,
                  &c.second, &used) != 7 ||
      used != 19 || t != 'T' || !IsValidCivil(c))
    return false;
  out = text;
  return true;
}

void AppendCsvField(std::string& line, const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) {
    line += text;
    return;
  }
  line += '"';
  for (char c : text) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

// One row as a JSON line or a CSV line, by the columns' own types; the
// duplicate mark is a boolean as in the live stream.
std::string RowText(sqlite3_stmt* row, bool csv) {
  std::string line = csv ? "" : "{";
  const int columns = sqlite3_column_count(row);
  for (int i = 0; i < columns; ++i) {
    const std::string name = sqlite3_column_name(row, i);
    if (i > 0) line += ',';
    std::string value;
    const int type = sqlite3_column_type(row, i);
    if (type == SQLITE_NULL) {
      value = csv ? "" : "null";
    } else if (name == "duplicate") {
      value = sqlite3_column_int(row, i) != 0 ? "true" : "false";
    } else if (type == SQLITE_INTEGER) {
      value = std::to_string(sqlite3_column_int64(row, i));
    } else if (type == SQLITE_FLOAT) {
      AppendJsonNumber(value, sqlite3_column_double(row, i));
    } else {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(row, i));
      if (csv) value = text != nullptr ? text : "";
      else AppendJsonString(value, text != nullptr ? text : "");
    }
    if (csv) {
      AppendCsvField(line, value);
    } else {
      AppendJsonString(line, name);
      line += ':';
      line += value;
    }
  }
  line += csv ? "\r\n" : "}\n";
  return line;
}

std::string CsvHeader(sqlite3_stmt* row) {
  std::string line;
  for (int i = 0; i < sqlite3_column_count(row); ++i) {
    if (i > 0) line += ',';
    line += sqlite3_column_name(row, i);
  }
  return line + "\r\n";
}

// One line saying what is wrong and a hint, as for the host's own options.
int Usage(const std::string& error) {
  Err(error);
  WriteFully(2, "Try 'kelvaro-host --help' for the options.\n");
  return 2;
}

}  // namespace

int RunExport(int argc, char** argv) {
  std::string store = kDefaultStore, from = "0000-01-01T00:00:00", to = "9999-12-31T23:59:59", kind = "calls";
  bool csv = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return Usage(arg + (arg.rfind("--", 0) == 0 ? " needs a value" : ": unexpected"));
    const std::string value = argv[++i];
    if (arg == "--store") {
      store = value;
    } else if (arg == "--from" || arg == "--to") {
      if (!NormalMoment(value, arg == "--from" ? from : to))
        return Usage("bad " + arg + " " + value + " (YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS], local time)");
    } else if (arg == "--kind") {
      kind = value;
    } else if (arg == "--format") {
      if (value != "csv" && value != "jsonl") return Usage("--format is jsonl or csv, not " + value);
      csv = value == "csv";
    } else {
      return Usage("unknown option " + arg);
    }
  }
  std::vector<const ExportKind*> kinds;
  for (const ExportKind& k : kKinds)
    if (kind == k.name || kind == "all") kinds.push_back(&k);
  if (kinds.empty()) return Usage("--kind is calls, room-status, wakeup-status or all, not " + kind);
  if (csv && kinds.size() > 1)
    return Usage("--kind all cannot be written as CSV, which holds one kind of row per file: give --kind calls, "
                 "room-status or wakeup-status, or --format jsonl");

  // Read-only, and never the one to create or change the file.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    Err("cannot open the store " + store + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return 1;
  }
  sqlite3_busy_timeout(db, 5000);
  std::vector<sqlite3_stmt*> rows;
  int status = 0;
  for (const ExportKind* k : kinds) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, k->query, -1, &statement, nullptr) != SQLITE_OK) {
      Err("cannot read the store " + store + ": " + sqlite3_errmsg(db));
      status = 1;
      break;
    }
    sqlite3_bind_text(statement, 1, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, to.c_str(), -1, SQLITE_TRANSIENT);
    rows.push_back(statement);
  }
  // One read transaction: the kinds come from the same moment of the file.
  if (status == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  if (status == 0 && csv) Out(CsvHeader(rows[0]));
  // The kinds merged by the time of receipt, each already in that order.
  std::vector<int> state(rows.size(), 0);  // 0 not stepped, SQLITE_ROW, SQLITE_DONE or an error
  while (status == 0) {
    int next = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (state[i] == 0) state[i] = sqlite3_step(rows[i]);
      if (state[i] != SQLITE_ROW && state[i] != SQLITE_DONE) {
        Err("cannot read the store " + store + ": " + sqlite3_errmsg(db));
        status = 1;
        break;
      }
      if (state[i] != SQLITE_ROW) continue;
      if (next < 0 || std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows[i], 2))) <
                          std::string(reinterpret_cast<const char*>(sqlite3_column_text(rows[next], 2))))
        next = static_cast<int>(i);
    }
    if (status != 0 || next < 0) break;
    Out(RowText(rows[next], csv));
    state[next] = 0;
  }
  for (sqlite3_stmt* statement : rows) sqlite3_finalize(statement);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return status;
}

}  // namespace kelvaro::host
