// A room as the store knows it: the guest, the outside line as the
// exchange last confirmed it, the wake-ups still to ring, the requests
// still waiting.  Read over a connection of its own (the store's file in
// WAL mode never blocks a reader), in one read transaction, so that the
// parts agree with each other.  Requests the spool file holds and the
// store not yet are not seen: they reach the store within the spool's
// retry, and until then the room shows as before them.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace kelvaro::host::rooms {

// What the exchange last confirmed of the outside line: an enable makes
// it allowed, a disable barred.  A check-in or check-out says nothing
// about the line in the exchange's protocol (each has its own code, and
// the line has two more), and exchanges set the line at those by their
// own configuration: after either, until the next confirmed enable or
// disable, it is unknown.
enum class Line { Unknown, Allowed, Barred };
const char* LineName(Line line);  // "unknown", "allowed", "barred"

struct WakeUp {
  long request = 0;   // the confirmed wakeup request
  std::string time;   // "YYYY-MM-DDTHH:MM:SS", local
};

struct PendingRequest {
  long id = 0;
  std::string command;
  std::string wakeUp;   // "" when none
  std::string outcome;  // "" while waiting, "not-sent-at-stop"
};

struct Guest {
  std::string firstName, secondName;  // UTF-8, as the store keeps them
  long checkInRequest = 0;
  std::string checkedInAt;
};

struct RoomState {
  std::string room;
  std::optional<Guest> guest;  // none: vacant
  Line line = Line::Unknown;
  std::vector<WakeUp> wakeUps;          // in order of time
  std::vector<PendingRequest> pending;  // in order of id
  bool Occupied() const { return guest.has_value(); }
  bool HasState() const { return guest || line != Line::Unknown || !wakeUps.empty() || !pending.empty(); }
};

// Why a room's state could not be read (the store's reason).
struct ReadError {
  std::string message;
};

// The most rooms one listing gives; more is a store that is not a hotel's.
inline constexpr std::size_t kMaxRoomsListed = 10000;

class RoomReader {
 public:
  // Opens the store's file for reading only.  Throws std::runtime_error
  // when it cannot.
  explicit RoomReader(const std::string& storePath);
  ~RoomReader();
  RoomReader(const RoomReader&) = delete;
  RoomReader& operator=(const RoomReader&) = delete;

  // now: local time "YYYY-MM-DDTHH:MM:SS"; a wake-up at or before it is
  // past.  Empty: the clock's.
  std::optional<RoomState> Room(const std::string& room, ReadError& error, std::string now = "");
  // Every room with any state, in order of room, at most kMaxRoomsListed
  // (truncated then true).
  std::optional<std::vector<RoomState>> All(ReadError& error, bool& truncated, std::string now = "");

 private:
  bool ReadRoom(const std::string& room, const std::string& now, RoomState& out, ReadError& error);
  sqlite3* db_ = nullptr;
};

// The local time now, as the store writes times.
std::string LocalNow();

}  // namespace kelvaro::host::rooms
