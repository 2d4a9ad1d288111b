// The inbound dispatcher: parses one received message, watches the
// exchange's numbering, logs it, acknowledges it and routes it by command.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Results: 0 for every known command and for an unknown one whose negative
// acknowledgement went out; 3 or -1 when that acknowledgement failed.
int ProcessInbound(const HostContext& context, std::string message);

}  // namespace kelvaro
