/*
 * Logs the refusal and, if logText is set, the message's own text, both under its receipt time,
 * before sending the negative acknowledgement with kInboundErrorCode.
 */
#include "connection/EventLog.h"
#include "protocol/inbound/InboundHandlers.h"
#include "protocol/outbound/AckReplies.h"

namespace kelvaro {

void RefuseMessage(const HostContext& context, const InboundMessage& message, const char* event,
                   const char* reply, bool logText) {
  LogEvent(context, message.receivedAt, event);
  if (logText) LogEvent(context, message.receivedAt, message.text);
  SendAckFailure(context, message.sequence, kInboundErrorCode, reply);
}

}  // namespace kelvaro
