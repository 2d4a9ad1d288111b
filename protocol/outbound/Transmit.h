// Handing a built message to the link: the one place where outbound text
// meets SendData, so that replies and commands report a failed send alike.
#pragma once

#include "kelvaro/kelvaro.h"
#include "protocol/outbound/MessageFormat.h"

namespace kelvaro {

// Passes message.text to the host's SendData (its bytes and length, no
// terminating NUL).  Results:
//    0  sent; the trace form was written to the trace as TX;
//    3  SendData refused with a value other than -99; "Neuspjelo slanje
//       paketa" was logged, nothing traced;
//   -1  SendData answered -99, the link is gone; nothing logged or traced
//       (the link supervision reports the loss itself).
// Nothing is retried.
int TransmitMessage(const HostContext& context, const BuiltMessage& message);

}  // namespace kelvaro
