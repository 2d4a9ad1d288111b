// The store's tables counted for the alarms and the metrics, over a
// read-only connection of its own: the write-ahead log lets it read while
// the driver's thread writes, and neither waits for the other.
#pragma once

#include <cstdint>
#include <string>

#include "alarms/HostFacts.h"

struct sqlite3;

namespace kelvaro::host {

class StoreFiguresReader {
 public:
  // Opens the store's file for reading (the Store must have made it and
  // brought its tables up to date first).  Throws std::runtime_error.
  explicit StoreFiguresReader(const std::string& storePath);
  ~StoreFiguresReader();
  StoreFiguresReader(const StoreFiguresReader&) = delete;
  StoreFiguresReader& operator=(const StoreFiguresReader&) = delete;

  // One read transaction.  A wake-up not confirmed counts while it was
  // finished less than wakeUpWindowSeconds ago (0: none counts).  The
  // calls are scanned whole (they have no index on their state, to keep
  // each call's commit small), so the caller reads again only when
  // something may have changed.  known is false, with the reason, when the
  // read failed.
  StoreFigures Read(std::int64_t wakeUpWindowSeconds);

 private:
  bool ReadAll(std::int64_t wakeUpWindowSeconds, StoreFigures& out);
  sqlite3* db_ = nullptr;
};

}  // namespace kelvaro::host
