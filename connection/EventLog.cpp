#include "connection/EventLog.h"

#include "platform/DateTimeValue.h"

namespace kelvaro {

void LogEvent(const HostContext& context, const DateTime& when, const std::string& text) {
  context.LogEvent(context.hostHandle, &when, text.c_str());
}

void LogEventNow(const HostContext& context, const std::string& text) {
  LogEvent(context, platform::CurrentLocalTime(), text);
}

}  // namespace kelvaro
