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
  std::string lastError;             // SQLite's text for the current failure streak; empty when healthy
  std::int64_t failingSinceUnix = 0; // when the current failure streak began; 0 when healthy
  std::size_t spooled = 0;           // records waiting in memory for the store to take them
  std::size_t spoolCapacity = 0;     // the spool's bound; past it records go to standard error only
  std::size_t notStored = 0;         // records that went to standard error only since the host started
  std::int64_t recordsToday = 0;     // call records stored since local midnight
  std::int64_t recordsTotal = 0;     // call records stored in all
  std::int64_t lastRecordUnix = 0;   // when the last call record was stored; 0 when none
};

}  // namespace kelvaro::host
