// What a move and a resync send to the exchange, worked out from the
// rooms' states as lists of requests; the caller queues each list in one
// transaction (RequestQueue::EnqueueAll), so that all of it is queued or
// none.  Typed, so that any front end (the control socket, an API) gives
// its own words for a refusal.
#pragma once

#include <string>
#include <vector>

#include "rooms/RoomState.h"
#include "store/FrontOfficeRequest.h"

namespace kelvaro::host::rooms {

enum class PlanError { None, SameRoom, OldVacant, NewOccupied, NotOccupied, Store };

struct Plan {
  PlanError error = PlanError::None;
  std::string message;                     // the refusal in a sentence; "" when none
  std::vector<FrontOfficeRequest> requests;
  explicit operator bool() const { return error == PlanError::None; }
};

// The guest of `from` into `to`: the check-in of `to` with the same names,
// its outside line as in `from` (when known), each wake-up still to ring
// ordered for `to` and cancelled in `from`, then the check-out of `from`.
Plan PlanMove(RoomReader& reader, const std::string& from, const std::string& to, std::string now = "");

// For an exchange that lost its state: each occupied room's check-in, its
// outside line (when known) and its wake-ups still to ring; every
// occupied room when room is empty, else that one (refused when vacant).
// A room whose guest's check-out waits in the queue is left out (refused
// when named): its check-in would follow the check-out.
Plan PlanResync(RoomReader& reader, const std::string& room, std::string now = "");

}  // namespace kelvaro::host::rooms
