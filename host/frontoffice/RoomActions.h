// move and resync as every front end queues them: the rooms read, the
// plan queued in one transaction, under one lock, so that two front ends
// (the control socket, an API) moving guests at once cannot both read a
// room as vacant and both fill it.
#pragma once

#include <string>
#include <vector>

#include "frontoffice/RequestQueue.h"
#include "rooms/RoomPlans.h"

namespace kelvaro::host {

struct RoomActionResult {
  rooms::PlanError error = rooms::PlanError::None;  // refused before anything was queued
  bool storeFailed = false;                          // planned, but the store took none of it
  std::string message;                               // the refusal or the store's reason
  std::vector<FrontOfficeRequest> requests;          // what was queued, ids set
  explicit operator bool() const { return error == rooms::PlanError::None && !storeFailed; }
};

// The guest of `from` into `to` (rooms::PlanMove), queued.
RoomActionResult QueueMove(RequestQueue& queue, rooms::RoomReader& reader, const std::string& from,
                           const std::string& to);
// Every occupied room's state again, or one room's (rooms::PlanResync), queued.
RoomActionResult QueueResync(RequestQueue& queue, rooms::RoomReader& reader, const std::string& room);

}  // namespace kelvaro::host
