#include "Export.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "FileWrite.h"
#include "JsonText.h"
#include "OleDate.h"
#include "Schema.h"
#include "Store.h"

namespace kelvaro::host {
namespace {

const char kDefaultStore[] = "kelvaro-host.db";

// What each kind exports: the column names are the names of the JSON
// records, so an export reads like the live stream plus the time of receipt.
struct ExportKind {
  const char* name;
  const char* query;
};

const ExportKind kKinds[] = {
    {"calls",
     "SELECT 'call' AS type, id, received_at AS receivedAt, code, room, start, start_status AS startStatus, "
     "duration, called_number AS calledNumber, charge, impulses, duplicate FROM calls "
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

namespace {

// The JSON value text of key as a string (unescaped), or "" for null or
// absent; false when it is there but no string.
bool JsonText(const std::string& line, const char* key, std::string& out) {
  const std::string raw = FindJsonValue(line, key);
  out.clear();
  if (raw.empty() || raw == "null") return true;
  return ReadJsonString(raw, out);
}

bool JsonInteger(const std::string& line, const char* key, long long& out) {
  const std::string raw = FindJsonValue(line, key);
  char* end = nullptr;
  out = std::strtoll(raw.c_str(), &end, 10);
  return !raw.empty() && *end == '\0';
}

bool JsonDouble(const std::string& line, const char* key, double& out) {
  const std::string raw = FindJsonValue(line, key);
  char* end = nullptr;
  out = std::strtod(raw.c_str(), &end);
  return !raw.empty() && *end == '\0';
}

// One line of the previous release's records file as a record of the
// store; false for a line that is no record it can take.
bool ImportedRecord(const std::string& line, const std::string& now, std::vector<StoreRecord>& out,
                    std::size_t& notImported) {
  std::string type;
  if (!JsonText(line, "type", type) || line.empty() || line.back() != '}') return false;
  std::string room, a, b, c;
  long long code = 0;
  if (type == "call") {
    long long duration = 0, impulses = 0;
    double charge = 0;
    std::string start, called;
    const bool hasDuration = FindJsonValue(line, "duration") != "null";
    if (!JsonText(line, "room", room) || !JsonText(line, "start", start) ||
        !JsonText(line, "calledNumber", called) || !JsonInteger(line, "code", code) ||
        !JsonDouble(line, "charge", charge) || !JsonInteger(line, "impulses", impulses) ||
        (hasDuration && !JsonInteger(line, "duration", duration)))
      return false;
    StoreRecord call(RecordKind::Call);
    call.Integer("code", code).Text("room", room).TextOrNull("start", start);
    call.Text("startStatus", start.empty() ? "invalid" : "valid");
    if (hasDuration) call.Integer("duration", duration);
    else call.TextOrNull("duration", "");
    call.Text("calledNumber", called).Number("charge", charge).Integer("impulses", impulses);
    // The file did not keep when a call came; its start is the nearest.
    call.SetReceivedAt(start.empty() ? now : start);
    out.push_back(std::move(call));
    return true;
  }
  if (type == "room-status" || type == "wakeup-status") {
    std::string time, wakeUp, text;
    if (!JsonText(line, "code", a) || !JsonText(line, "time", time) || !JsonText(line, "room", room)) return false;
    StoreRecord status(type == "room-status" ? RecordKind::RoomStatus : RecordKind::WakeUpStatus);
    status.Text("code", a).TextOrNull("time", time).Text("timeStatus", time.empty() ? "invalid" : "valid");
    if (type == "room-status") {
      if (!JsonText(line, "employer", b) || !JsonText(line, "status", c)) return false;
      status.Text("room", room).Text("employer", b).Text("status", c);
    } else {
      if (!JsonText(line, "wakeUp", wakeUp) || !JsonText(line, "text", text)) return false;
      status.TextOrNull("wakeUp", wakeUp).Text("wakeUpStatus", wakeUp.empty() ? "invalid" : "valid");
      status.Text("room", room).Text("text", text);
    }
    status.SetReceivedAt(time.empty() ? now : time);
    out.push_back(std::move(status));
    return true;
  }
  if (type == "request" || type == "request-error") {
    // Their ids started again at 1 with every run and they carry no time:
    // nothing the store could tie them to.
    ++notImported;
    return true;
  }
  return false;
}

}  // namespace

int RunImport(int argc, char** argv) {
  std::string store = kDefaultStore;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--store") {
      if (i + 1 >= argc) return Usage("--store needs a value");
      store = argv[++i];
    } else if (arg.rfind("--", 0) == 0) {
      return Usage("unknown option " + arg);
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty()) return Usage("import needs one or more records files");
  int status = 0;
  try {
    StoreOptions options;
    options.path = store;
    options.retryThread = false;
    Store target(options);
    const std::string now = IsoText(LocalNow());
    for (const std::string& file : files) {
      std::ifstream in(file);
      if (!in) {
        Err("cannot read " + file);
        status = 1;
        continue;
      }
      std::vector<StoreRecord> records;
      std::size_t lineNumber = 0, skipped = 0, notImported = 0;
      for (std::string line; std::getline(in, line);) {
        ++lineNumber;
        if (line.empty()) continue;
        if (!ImportedRecord(line, now, records, notImported)) {
          // A line cut short by a full disk, or glued to the next one.
          Err(file + ":" + std::to_string(lineNumber) + ": not a record, skipped: " + line.substr(0, 120));
          ++skipped;
        }
      }
      // A file is taken whole or not at all, so a failed import can simply
      // be run again.
      std::string error;
      if (!target.WriteAll(records, error)) {
        Err("cannot import " + file + " into " + store + ": " + error + " (nothing of it was imported)");
        status = 1;
        continue;
      }
      std::printf("%s: %zu records imported, %zu lines skipped, %zu request lines not imported\n", file.c_str(),
                  records.size(), skipped, notImported);
      if (skipped > 0) status = 1;
    }
  } catch (const std::exception& failure) {
    Err(failure.what());
    return 1;
  }
  return status;
}

}  // namespace kelvaro::host
