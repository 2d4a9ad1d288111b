#include "connection/EventLog.h"

#include "connection/ExceptionBoundary.h"
#include "platform/DateTimeValue.h"

namespace kelvaro {

void LogEvent(const HostContext& context, const DateTime& when, const std::string& text) {
  // The event log is not the message: a LogEvent that throws loses its one
  // event (the boundary logs the failure instead) and whatever the driver
  // was doing goes on, be it a report, a reply or a message's handling.
  Guarded(context, [&] { context.LogEvent(context.hostHandle, &when, text.c_str()); });
}

void LogEventNow(const HostContext& context, const std::string& text) {
  LogEvent(context, platform::CurrentLocalTime(), text);
}

}  // namespace kelvaro
