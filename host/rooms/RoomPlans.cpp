/*
 * Turns the state of rooms, as a RoomReader gives it, into an ordered list of front office
 * requests; nothing is sent from here. PlanMove reads two rooms and plans a guest's move, while
 * PlanResync repeats the check-in, line and wake-ups of occupied rooms. Both build their requests
 * with the same helpers and report a refusal as a Plan with an error and a message.
 */
#include "rooms/RoomPlans.h"

#include "base/Cp1250.h"

namespace kelvaro::host::rooms {
namespace {

FrontOfficeRequest Make(const char* command, const std::string& room) {
  FrontOfficeRequest request;
  request.command = command;
  request.code = RequestCode(command);
  request.room = room;
  return request;
}

FrontOfficeRequest WithWakeUp(FrontOfficeRequest request, const std::string& iso) {
  SetWakeUp(request, iso);
  return request;
}

FrontOfficeRequest CheckIn(const std::string& room, const Guest& guest) {
  FrontOfficeRequest request = Make("checkin", room);
  // The store keeps names in UTF-8, the driver takes cp1250; they were
  // cp1250 when the check-in was taken.
  std::string first, second;
  Utf8ToCp1250(guest.firstName, first);
  Utf8ToCp1250(guest.secondName, second);
  request.firstName = first;
  request.secondName = second;
  return request;
}

// A line that is neither allowed nor barred adds no request.
void AddLine(std::vector<FrontOfficeRequest>& out, const std::string& room, Line line) {
  if (line == Line::Allowed) out.push_back(Make("enable", room));
  if (line == Line::Barred) out.push_back(Make("disable", room));
}

// A check-out of the guest waits in the queue: sent again, the check-in
// would follow it to the exchange and check the departing guest in again.
// A check-out queued before the guest's check-in is the previous guest's.
bool Departing(const RoomState& state) {
  if (!state.guest) return false;
  for (const PendingRequest& p : state.pending)
    if (p.command == "checkout" && p.id > state.guest->checkInRequest) return true;
  return false;
}

Plan Refused(PlanError error, std::string message) {
  Plan plan;
  plan.error = error;
  plan.message = std::move(message);
  return plan;
}

}  // namespace

Plan PlanMove(RoomReader& reader, const std::string& from, const std::string& to, std::string now) {
  if (from == to) return Refused(PlanError::SameRoom, "a guest is moved to another room, not to " + from + " itself");
  // Fixed once, so that both rooms are read as of the same time.
  if (now.empty()) now = LocalNow();
  ReadError error;
  std::optional<RoomState> old = reader.Room(from, error, now);
  // Skipped when the first read failed, so that error keeps the message of that failure.
  std::optional<RoomState> target = old ? reader.Room(to, error, now) : std::nullopt;
  if (!old || !target) return Refused(PlanError::Store, error.message);
  if (!old->Occupied()) return Refused(PlanError::OldVacant, "room " + from + " is vacant: there is no guest to move");
  if (target->Occupied())
    return Refused(PlanError::NewOccupied, "room " + to + " is occupied: check its guest out first");
  Plan plan;
  plan.requests.push_back(CheckIn(to, *old->guest));
  AddLine(plan.requests, to, old->line);
  // For a guest with an allowed line and one wake-up the plan reads checkin, enable, wakeup,
  // cancel-wakeup, checkout.
  for (const WakeUp& w : old->wakeUps) {
    plan.requests.push_back(WithWakeUp(Make("wakeup", to), w.time));
    plan.requests.push_back(WithWakeUp(Make("cancel-wakeup", from), w.time));
  }
  // Comes last, so that requests carried out in order and cut short leave the guest in both rooms,
  // not in neither.
  plan.requests.push_back(Make("checkout", from));
  return plan;
}

Plan PlanResync(RoomReader& reader, const std::string& room, std::string now) {
  if (now.empty()) now = LocalNow();
  ReadError error;
  std::vector<RoomState> states;
  if (!room.empty()) {
    std::optional<RoomState> one = reader.Room(room, error, now);
    if (!one) return Refused(PlanError::Store, error.message);
    if (!one->Occupied()) return Refused(PlanError::NotOccupied, "room " + room + " is vacant: nothing to send again");
    if (Departing(*one))
      return Refused(PlanError::NotOccupied, "room " + room + "'s guest is being checked out: nothing to send again");
    states.push_back(std::move(*one));
  } else {
    bool truncated = false;
    std::optional<std::vector<RoomState>> all = reader.All(error, truncated, now);
    if (!all) return Refused(PlanError::Store, error.message);
    states = std::move(*all);
  }
  Plan plan;
  for (const RoomState& state : states) {
    // A single room in this state was refused above; among all rooms it is passed over, so the
    // plan can come out empty.
    if (!state.Occupied() || Departing(state)) continue;
    plan.requests.push_back(CheckIn(state.room, *state.guest));
    AddLine(plan.requests, state.room, state.line);
    for (const WakeUp& w : state.wakeUps) plan.requests.push_back(WithWakeUp(Make("wakeup", state.room), w.time));
  }
  return plan;
}

}  // namespace kelvaro::host::rooms
