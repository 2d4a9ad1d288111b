// The handlers ProcessInbound routes a received message to, one per
// Command.  Each gets the message's document (standing on its Msg element),
// its sequence number and the moment it was taken up.
#pragma once

#include <cstdint>
#include <string>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

class XmlDocument;

struct InboundMessage {
  XmlDocument& document;    // parsed text, positioned on Msg
  const std::string& text;  // the message text as received
  int32_t sequence;         // its Sequence, as every reply carries it back
  DateTime receivedAt;      // local time the message was taken up
};

// Error code of every negative acknowledgement the inbound side sends.
constexpr int32_t kInboundErrorCode = 99;

// Refuses a message that failed a handler's check: logs the event (and the
// whole text as a second event when that helps to find it later) with the
// moment of receipt, then sends the negative acknowledgement.
void RefuseMessage(const HostContext& context, const InboundMessage& message, const char* event,
                   const char* reply, bool logText = false);

void HandleKeepAlive(const HostContext& context, InboundMessage& message);
void HandleCallRecord(const HostContext& context, InboundMessage& message);
void HandleRoomStatus(const HostContext& context, InboundMessage& message);
void HandleWakeUpStatus(const HostContext& context, InboundMessage& message);

}  // namespace kelvaro
