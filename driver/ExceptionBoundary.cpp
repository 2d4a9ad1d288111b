/*
 * Turns an exception caught by Guarded into one event log line, dropping whatever the logging
 * itself throws.
 */
#include "driver/ExceptionBoundary.h"

#include "connection/EventLog.h"
#include "platform/Format.h"

namespace kelvaro {

void LogInternalError(const HostContext& context, const char* what) {
  try {
    if (what != nullptr) {
      LogEventNow(context, platform::Format("Interna gre\x9A" "ka upravlja\xE8kog programa: %s", what));
    } else {
      // Guarded passes null for a thrown object that is not a std::exception.
      LogEventNow(context, "Interna gre\x9A" "ka upravlja\xE8kog programa");
    }
#if defined(__GLIBCXX__)
  } catch (const abi::__forced_unwind&) {
    // Handlers are tried in order, so this one must precede catch (...), which would swallow the
    // cancellation.
    throw;
#endif
  } catch (...) {
  }
}

}  // namespace kelvaro
