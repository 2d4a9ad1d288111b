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

void HandleKeepAlive(const HostContext& context, InboundMessage& message);
void HandleCallRecord(const HostContext& context, InboundMessage& message);
void HandleRoomStatus(const HostContext& context, InboundMessage& message);
void HandleWakeUpStatus(const HostContext& context, InboundMessage& message);

}  // namespace kelvaro
