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
//    1  also when an exception left the command's own send or wait (a
//       SendData or ReadByte that threw): the request was finished all the
//       same (a wake-up also reported "0001") and the error logged.  Any
//       other callback that throws is logged and the request goes on.
// Run treats -1 and 1 as a response timeout.
int ProcessHostRequests(const HostContext& context);

}  // namespace kelvaro
