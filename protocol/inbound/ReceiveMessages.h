// The receive framing: bytes from the host's ReadByte become complete
// message texts, handed out one per call.
#pragma once

#include <cstddef>
#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// The most bytes one call reads before it goes on to cutting as if no byte
// were there, so that a peer streaming without a pause or an ETX cannot
// keep the call from returning (and Run from seeing a stop request).
constexpr size_t kMaxBytesPerCall = size_t{64} << 10;

// Results: 0 a message text was placed in message (and left the queue);
// 1 no complete message is available; -1 ReadByte reported the link gone.
//
// A queued text is handed out without reading.  Otherwise bytes are read
// until ETX, "no byte now", a link failure or kMaxBytesPerCall bytes; the
// payload read is traced as one RX line, every complete text is logged
// ("Primljen je paket: ...") and queued, and the oldest is handed out.
// After a link failure nothing is cut in that call, unless the buffer has
// grown past kMaxMessageBytes + kMaxBytesPerCall (a link that keeps failing
// right after delivering bytes).  The framing position
// carries over between calls, so a frame may arrive in any number of
// pieces.
int ReceiveMessages(const HostContext& context, std::string& message);

}  // namespace kelvaro
