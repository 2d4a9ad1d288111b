// Events for the front office go to the host's LogEvent with the local date
// and time; these helpers keep the calls short at the many places that log.
#pragma once

#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Logs text with the given moment.  Never throws: a LogEvent that throws
// is reported through the exception boundary and the caller goes on.
void LogEvent(const HostContext& context, const DateTime& when, const std::string& text);

// Logs text with the current local date and time, read just before the call.
void LogEventNow(const HostContext& context, const std::string& text);

}  // namespace kelvaro
