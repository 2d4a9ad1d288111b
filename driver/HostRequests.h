// The request service: one front-office request per call, carried to the
// exchange by the matching command sender.
#pragma once

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Fetches at most one request from the host and sends it.  Results:
//   -1  a stop was requested (after the fetch or after an unknown request);
//    0  nothing pending, or an unknown request answered with "0003";
//   otherwise the sender's result: 0 confirmed, 2 refused, 1 no answer,
//   -1 link gone, 3 not sent;
//    1  also when an exception abandoned a delivered request: it was
//       finished all the same (a wake-up also reported "0001") and the
//       error logged.
// Run treats -1 and 1 as a response timeout.
int ProcessHostRequests(const HostContext& context);

}  // namespace kelvaro
