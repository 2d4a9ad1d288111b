/*
 * Builds the text lines for a room's state; RoomDetail starts with the very line RoomLine gives,
 * so the two forms agree.
 */
#include "frontoffice/RoomListing.h"

namespace kelvaro::host {
namespace {

std::string Quoted(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    // The backslash is escaped as well as the quote; otherwise a name ending in a backslash would
    // seem to escape the closing quote.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string RoomLine(const rooms::RoomState& state) {
  std::string line = state.room + (state.guest ? " occupied" : " vacant");
  // A vacant room has no guest part, so the word after the room tells a reader whether names
  // follow.
  if (state.guest)
    line += " guest " + Quoted(state.guest->firstName) + " " + Quoted(state.guest->secondName) + " check-in " +
            std::to_string(state.guest->checkInRequest) + " at " + state.guest->checkedInAt;
  line += std::string(" line ") + rooms::LineName(state.line);
  line += " wake-ups " + std::to_string(state.wakeUps.size()) + " pending " + std::to_string(state.pending.size());
  return line + "\n";
}

std::string RoomDetail(const rooms::RoomState& state) {
  std::string out = RoomLine(state);
  for (const rooms::WakeUp& w : state.wakeUps)
    out += "  wake-up " + w.time + " (request " + std::to_string(w.request) + ")\n";
  for (const rooms::PendingRequest& p : state.pending)
    out += "  pending " + std::to_string(p.id) + " " + p.command + (p.wakeUp.empty() ? "" : " " + p.wakeUp) +
           (p.outcome.empty() ? "" : " (" + p.outcome + ")") + "\n";
  return out;
}

}  // namespace kelvaro::host
