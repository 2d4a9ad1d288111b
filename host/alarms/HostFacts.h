// What the alarms, the health checks and the metrics look at: one snapshot
// of the host, taken in one go so that one evaluation sees one moment.
// Every part of it is copied out under its owner's own short lock (the
// link's, the store's status, the request queue's) or read over a
// connection of its own (StoreFigures), so that taking it never waits for
// the driver's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "central/Forwarder.h"
#include "link/LinkStatus.h"
#include "store/StoreStatus.h"

namespace kelvaro::host {

// What the store's tables say, beyond its own status: read by StoreFigures.
struct StoreFigures {
  bool known = false;           // false until read once, or while reading fails
  std::string error;            // why the last read failed; "" when it did not
  // Calls by posting state: "waiting", "posted", "failed", "resolved", "duplicate".
  std::map<std::string, std::int64_t> chargesByState;
  std::int64_t oldestWaitingUnix = 0;  // received_at of the oldest waiting call; 0 when none
  std::int64_t oldestFailedUnix = 0;   // and of the oldest failed one
  // Finished requests by outcome ("confirmed", "refused", ...).
  std::map<std::string, std::int64_t> requestsByOutcome;
  // Wake-up orders and cancels the exchange did not confirm, with no later
  // confirmed wake-up request for their room, within the alarm's window.
  std::int64_t wakeUpsUnconfirmed = 0;
  std::string wakeUpRoom;          // the oldest of them: its room,
  long wakeUpRequest = 0;          // its request,
  std::int64_t wakeUpSinceUnix = 0;  // and when it was finished
};

struct HostFacts {
  std::int64_t nowUnix = 0;
  std::int64_t startedUnix = 0;        // when the host started
  LinkStatus::Snapshot link;
  bool haveStore = false;              // false with --no-store
  StoreStatus store;
  std::size_t requestsPending = 0;     // queued or in flight
  StoreFigures figures;
  bool driverAlive = true;             // the driver's thread made a callback within the stall interval
  std::int64_t driverSilentMs = 0;     // how long since its last callback was seen
  // With --central: how far behind the group's centre is; empty without.
  std::optional<central::ForwardingLag> central;
};

}  // namespace kelvaro::host
