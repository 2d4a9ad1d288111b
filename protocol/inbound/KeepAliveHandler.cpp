// KeepAlive: the exchange's sign of life.  Answered first, then logged with
// the exchange's own date and time so the front office can see the clocks.

#include "connection/EventLog.h"
#include "protocol/inbound/FieldReader.h"
#include "protocol/inbound/InboundHandlers.h"
#include "protocol/outbound/AckReplies.h"

namespace kelvaro {

void HandleKeepAlive(const HostContext& context, InboundMessage& message) {
  SendAckSuccess(context, message.sequence);
  std::string date, time;
  ReadFields(message.document, {{"Date", &date}, {"Time", &time}});
  LogEventNow(context, "Keep Alive " + date + " " + time);
}

}  // namespace kelvaro
