#include "connection/ExceptionBoundary.h"

#include "platform/DateTimeValue.h"
#include "platform/Format.h"

namespace kelvaro {

void LogInternalError(const HostContext& context, const char* what) {
  // The host's LogEvent is called directly: the event log's own helper
  // guards its calls with this function.
  try {
    const DateTime now = platform::CurrentLocalTime();
    if (what != nullptr) {
      const std::string text = platform::Format("Interna gre\x9A" "ka upravlja\xE8kog programa: %s", what);
      context.LogEvent(context.hostHandle, &now, text.c_str());
    } else {
      context.LogEvent(context.hostHandle, &now, "Interna gre\x9A" "ka upravlja\xE8kog programa");
    }
  } catch (...) {
    platform::RethrowForcedUnwind();
  }
}

bool StopAsked(const HostContext& context) {
  bool stop = false;
  Guarded(context, [&] { stop = context.StopRequested(context.hostHandle) != 0; });
  return stop;
}

}  // namespace kelvaro
