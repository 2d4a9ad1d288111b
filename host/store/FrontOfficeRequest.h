// A front-office request for the exchange as the host keeps it: made by
// the command parser, kept by the store until it is finished, carried to
// the driver by the request queue.
#pragma once

#include <string>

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
};

}  // namespace kelvaro::host
