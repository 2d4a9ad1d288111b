// A front-office request for the exchange as the host keeps it: made by
// the command parser, kept by the store until it is finished, carried to
// the driver by the request queue.
#pragma once

#include <string>
#include <string_view>

#include "base/OleDate.h"
#include "kelvaro/kelvaro.h"

namespace kelvaro::host {

struct FrontOfficeRequest {
  long id = 0;            // given by the queue
  std::string command;    // "checkin", "checkout", ...
  std::string code;       // the request code the driver knows: "76", ...
  std::string room;       // ASCII
  std::string firstName;  // cp1250
  std::string secondName; // cp1250
  DateTime wakeUpDate{0.0, DateTimeInvalid};
  DateTime wakeUpTime{0.0, DateTimeInvalid};
  std::string wakeUpText; // ISO 8601, for the records; "" when none
  // Given by an HTTP client that may send the request again: the same key
  // again must find this request instead of queueing another.  The hash is
  // of the request's canonical body, to tell a true repeat from another
  // request under a reused key.  "" when none.
  std::string idempotencyKey;
  std::string bodyHash;
};

// A request as the store has it now: what was asked and how it ended.
struct StoredRequest {
  long id = 0;
  std::string command, room, firstName, secondName, wakeUp;  // UTF-8; wakeUp "" when none
  std::string queuedAt, finishedAt;                          // "YYYY-MM-DDTHH:MM:SS"; finishedAt "" until then
  std::string outcome, error, errorCode;                     // "" while unknown
  std::string idempotencyKey, bodyHash;
};

// The request code the driver knows for a command ("76" for "checkin",
// ...); nullptr for a command it does not know.
const char* RequestCode(std::string_view command);

// Sets the wake-up of request to moment as the driver wants it: the day,
// and the time of day on its own; and the ISO text for the records.
void SetWakeUp(FrontOfficeRequest& request, const CivilDateTime& moment);

// The same from an ISO text "YYYY-MM-DDTHH:MM:SS" (as the store keeps it);
// false, and no wake-up, when the text is no valid moment.
bool SetWakeUp(FrontOfficeRequest& request, const std::string& iso);

}  // namespace kelvaro::host
