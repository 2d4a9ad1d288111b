// The control socket's words for a room's state: `rooms` gives one line
// per room, `rooms ROOM` that line and the room's wake-ups and waiting
// requests.  The names are in double quotes, with a quote or backslash in
// a name (which the HTTP API can give) written \" and \\, so that a
// script can always tell where a name ends.
#pragma once

#include <string>

#include "rooms/RoomState.h"

namespace kelvaro::host {

// "701 occupied guest "Ana" "Horvat" check-in 1 at ... line barred wake-ups 1 pending 0\n"
std::string RoomLine(const rooms::RoomState& state);
// The line, then "  wake-up TIME (request N)\n" and "  pending N COMMAND ...\n" lines.
std::string RoomDetail(const rooms::RoomState& state);

}  // namespace kelvaro::host
