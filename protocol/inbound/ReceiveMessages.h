// The receive framing: bytes from the host's ReadByte become complete
// message texts, handed out one per call.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Results: 0 a message text was placed in message (and left the queue);
// 1 no complete message is available; -1 ReadByte reported the link gone.
int ReceiveMessages(const HostContext& context, std::string& message);

}  // namespace kelvaro
