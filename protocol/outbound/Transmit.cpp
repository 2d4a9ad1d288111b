/*
 * Makes a single SendData call per message and maps its answer to a result code; tracing waits for
 * success, so a TX entry means the link accepted it.
 */
#include "protocol/outbound/Transmit.h"

#include "connection/EventLog.h"
#include "connection/LinkCodes.h"
#include "connection/Trace.h"

namespace kelvaro {

int TransmitMessage(const HostContext& context, const BuiltMessage& message) {
  const int sent =
      context.SendData(context.hostHandle, message.text.data(), static_cast<int>(message.text.size()));
  if (sent == kLinkFailed) return -1;
  if (sent != 0) {
    LogEventNow(context, "Neuspjelo slanje paketa");
    return 3;
  }
  WriteTrace(context, TraceSent, message.traceText);
  return 0;
}

}  // namespace kelvaro
