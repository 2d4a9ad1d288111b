// What the store tells the operator about itself: the `status` command
// shows it, and the store fills it.  A plain snapshot, copied out under the
// store's own lock, so that the control socket's thread never waits on a
// write in progress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvaro::host {

struct StoreStatus {
  bool healthy = true;               // the last write reached the database
  bool damaged = false;              // the store was found damaged (corrupt, not a database) while running;
                                     // it stays so until the host starts again, as a damaged file does
  std::int64_t damagedSinceUnix = 0; // when it was found damaged
  std::string damage;                // SQLite's text then
  std::string lastError;             // SQLite's text for the current failure streak; empty when healthy
  std::int64_t failingSinceUnix = 0; // when the current failure streak began; 0 when healthy
  std::string path;                  // the store's file
  std::int64_t walBytes = -1;        // the size of its write-ahead log; -1 when there is none
  std::int64_t freeBytes = -1;       // free space of its file system for the host; -1 when unknown
  std::string spoolPath;             // the spool file's path
  std::int64_t spoolFileBytes = -1;  // its size; -1 while there is none
  std::size_t spoolFiled = 0;        // records waiting in the spool file for the store to take them
  std::string spoolFileError;        // why the spool file cannot be written; empty while it can
  std::size_t spooled = 0;           // records waiting in memory (the spool file failing too)
  std::size_t spoolCapacity = 0;     // the memory's bound; past it records go to standard error only
  std::int64_t oldestWaitingUnix = 0;  // when the host got the oldest record waiting; 0 when none
  std::size_t notStored = 0;         // records that went to standard error only since the host started
  std::int64_t recordsToday = 0;     // call records stored since local midnight
  std::int64_t recordsTotal = 0;     // call records stored in all
  std::int64_t duplicatesTotal = 0;  // of those, the ones marked duplicate
  std::int64_t lastRecordUnix = 0;   // when the last call record was stored; 0 when none
};

}  // namespace kelvaro::host
