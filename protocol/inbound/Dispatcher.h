// The inbound dispatcher: parses one received message, watches the
// exchange's numbering, logs it, acknowledges it and routes it by command.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Results: 0 for every known command and for an unknown one whose negative
// acknowledgement went out; 3 or -1 when that acknowledgement failed.
// message is read in place (not copied) and must not change until the
// call returns.
int ProcessInbound(const HostContext& context, const std::string& message);

}  // namespace kelvaro
