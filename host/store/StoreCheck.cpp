#include "store/StoreCheck.h"

#include <sqlite3.h>
#include <unistd.h>

namespace kelvaro::host {
namespace {

const char kDamaged[] =
    "; the host writes nothing into a damaged store: keep the file with its -wal file and the spool, and "
    "rebuild the store as the operations guide says (\"A damaged store\")";

std::string ReadOnlyText() {
  return "it is read-only for this user (uid " + std::to_string(getuid()) +
         "): give the host's user write access to the file and to its folder (SQLite writes the -wal and -shm "
         "files beside it), or give another --store";
}

// One statement stepped to its end; SQLITE_OK, or the failing code.
int Run(sqlite3* db, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  if (rc == SQLITE_OK) {
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    }
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(statement);
  return rc == SQLITE_OK ? rc : sqlite3_extended_errcode(db);
}

// The first line quick_check reports ("ok" for a sound file); false with
// code when the check itself could not run.
bool QuickCheck(sqlite3* db, std::string& verdict, int& code) {
  sqlite3_stmt* statement = nullptr;
  // One finding is enough to refuse the file; the operator runs the full
  // check with the sqlite3 shell.
  code = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr);
  if (code == SQLITE_OK && (code = sqlite3_step(statement)) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    verdict = text != nullptr ? reinterpret_cast<const char*>(text) : "";
    // A finding comes as "*** in database main ***\nPage 3: ...": one
    // line, without the heading, for the log.
    const std::string heading = "*** in database main ***";
    if (verdict.rfind(heading, 0) == 0) verdict.erase(0, heading.size());
    for (char& c : verdict)
      if (c == '\n') c = ' ';
    verdict.erase(0, verdict.find_first_not_of(' '));
    sqlite3_finalize(statement);
    return true;
  }
  code = sqlite3_extended_errcode(db);
  sqlite3_finalize(statement);
  return false;
}

// A committed write that changes nothing: the schema version written over
// with its own value, read inside the write transaction so that another
// host bringing the file up to date at the same moment is not undone.
int WriteProbe(sqlite3* db, std::string& message) {
  int rc = Run(db, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    message = sqlite3_errmsg(db);
    return rc;
  }
  sqlite3_stmt* statement = nullptr;
  int version = 0;
  rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &statement, nullptr);
  if (rc == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) version = sqlite3_column_int(statement, 0);
  else rc = sqlite3_extended_errcode(db);
  sqlite3_finalize(statement);
  if (rc == SQLITE_OK) rc = Run(db, ("PRAGMA user_version = " + std::to_string(version)).c_str());
  if (rc == SQLITE_OK) rc = Run(db, "COMMIT");
  if (rc != SQLITE_OK) message = sqlite3_errmsg(db);
  if (rc != SQLITE_OK && !sqlite3_get_autocommit(db)) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  return rc;
}

}  // namespace

std::string StoreProblemText(int code, const std::string& message) {
  switch (code & 0xFF) {
    case SQLITE_READONLY: return ReadOnlyText();
    case SQLITE_CORRUPT: return "it is damaged (" + message + ")" + kDamaged;
    case SQLITE_NOTADB: return "it is no SQLite database, or its first page is damaged (" + message + ")" + kDamaged;
    case SQLITE_FULL: return "its file system is full (" + message + "): free space there and start again";
    case SQLITE_BUSY:
      return "another program holds its write lock (" + message +
             "): end that program's transaction and start again";
    case SQLITE_PERM:
    case SQLITE_CANTOPEN: return "it cannot be opened for writing (" + message + "): check the file and its folder";
    default: return "it cannot be written (" + message + "): check the disk, the file and its folder";
  }
}

std::string StoreStartProblem(sqlite3* db) {
  // SQLite opens a file it may not write read-only without a word, and
  // every write then fails: ask before anything else.
  if (sqlite3_db_readonly(db, "main") == 1) return ReadOnlyText();
  std::string verdict;
  int code = SQLITE_OK;
  if (!QuickCheck(db, verdict, code)) return StoreProblemText(code, sqlite3_errmsg(db));
  if (verdict != "ok") return "it is damaged (PRAGMA quick_check: " + verdict + ")" + kDamaged;
  std::string message;
  code = WriteProbe(db, message);
  if (code != SQLITE_OK) return StoreProblemText(code, message);
  return std::string();
}

}  // namespace kelvaro::host
