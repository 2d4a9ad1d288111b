// What the store already holds of an import, asked inside the import's
// own transaction: the files taken before (by the SHA-256 of their bytes),
// and, record by record, whether the store held a copy of it before the
// import began.  The records of a file are taken as a multiset: a file
// with a call twice adds two copies to a store that has none of it, one
// to a store that has one, none to a store that has both.  So an export
// imported into a store rebuilt from the same file adds only what the
// rebuild lacked, and a records file that has grown since its last import
// adds only its new lines.  Calls are the same when their unique key
// agrees; statuses when every field but the time of receipt does.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "store/StoreRecord.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kelvaro::host {

struct ImportedFile {
  std::string name;        // as the import was given it
  std::string importedAt;  // local time
  long long records = 0;   // records the file held
  long long added = 0;     // of those, the ones that were not in the store yet
};

bool FindImportedFile(sqlite3* db, const std::string& sha256, std::optional<ImportedFile>& found,
                      std::string& error);
bool MarkImportedFile(sqlite3* db, const std::string& sha256, const ImportedFile& file, std::string& error);

class StoredCopies {
 public:
  // Notes the last row of each table (rows after them are the import's
  // own) and makes the table of copies; ok false with the reason when the
  // store cannot be read.
  StoredCopies(sqlite3* db, std::string& error, bool& ok);
  ~StoredCopies();
  StoredCopies(const StoredCopies&) = delete;
  StoredCopies& operator=(const StoredCopies&) = delete;

  // Whether the store held a copy of record before the import that no
  // earlier record of the import has been matched with yet (and, if so,
  // matches it).  False with the reason in error when the store cannot be
  // read.
  bool Matched(const StoreRecord& record, bool& matched, std::string& error);

 private:
  bool Find(const std::string& key, bool& found, long long& copies, long long& used, std::string& error);
  bool Run(sqlite3_stmt* statement, const std::string& key, long long copies, long long used, std::string& error);
  bool CallCopies(const StoreRecord& record, const std::string& key, long long& copies, std::string& error);
  bool LoadStatuses(RecordKind kind, std::string& error);

  sqlite3* db_;
  std::map<RecordKind, std::int64_t> lastId_;
  sqlite3_stmt* find_ = nullptr;  // copies and used of a key
  sqlite3_stmt* use_ = nullptr;   // one more of a key's copies matched
  sqlite3_stmt* add_ = nullptr;   // a key's copies, added to what is there
  // The store's duplicate rows by key, once a call of the import is found
  // in the store: a store holds few of them.
  std::map<std::string, long long> callDuplicates_;
  bool callDuplicatesLoaded_ = false;
  std::set<RecordKind> statusesLoaded_;
};

}  // namespace kelvaro::host
