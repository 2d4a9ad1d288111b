#include "protocol/inbound/Dispatcher.h"

#include <cstdint>

#include "connection/ConnectionState.h"
#include "connection/EventLog.h"
#include "connection/ExceptionBoundary.h"
#include "platform/DateTimeValue.h"
#include "platform/Format.h"
#include "connection/AsciiCase.h"
#include "protocol/inbound/InboundHandlers.h"
#include "protocol/inbound/NumberText.h"
#include "protocol/outbound/AckReplies.h"
#include "xml/XmlDocument.h"

namespace kelvaro {
namespace {

using Handler = void (*)(const HostContext&, InboundMessage&);

// Known commands in the order they are tried.  A received Acknowledgement
// has no handler: it answers one of our commands outside any wait for it,
// so it is logged and dropped, never answered.
struct Route {
  const char* command;
  Handler handler;
};
const Route kRoutes[] = {
    {"Acknowledgement", nullptr},
    {"KeepAlive", HandleKeepAlive},
    {"WakeUpStatus", HandleWakeUpStatus},
    {"RoomStatus", HandleRoomStatus},
    {"PostCharge", HandleCallRecord},
};

// Warns about numbers the exchange skipped.  Taken in 64 bits so that the
// last number at the top of the range cannot overflow into a false gap; a
// number equal to or below the last one (repeat, restart, wrap) is no gap.
void CheckSequenceGap(const HostContext& context, int32_t sequence, const DateTime& receivedAt) {
  const int32_t last = connection.lastInboundSequence;
  if (last != -1 && static_cast<int64_t>(last) + 1 < sequence) {
    LogEvent(context, receivedAt,
             platform::Format("Upozorenje - Nisu primljeni paketi od sekvence %d do %d", last + 1,
                              sequence - 1));
  }
  connection.lastInboundSequence = sequence;
}

}  // namespace

int ProcessInbound(const HostContext& context, const std::string& message) {
  // A text that does not parse, or lacks Msg, simply reads as empty
  // attributes below and is refused as an unknown command.
  XmlDocument document;
  document.LoadText(message.c_str());
  document.FindElement("Msg");
  const std::string command = document.ReadAttribute("Command");
  const int32_t sequence = ParseDecimalInt32(document.ReadAttribute("Sequence"));
  const DateTime receivedAt = platform::CurrentLocalTime();

  CheckSequenceGap(context, sequence, receivedAt);
  std::string event;
  event.reserve(24 + command.size());
  event += "Primljena je poruka '";
  event += command;
  event += '\'';
  LogEvent(context, receivedAt, event);

  // A handler's host callback that throws (a Post... callback, or SendData
  // while a reply goes out) ends that message's handling where it stood: a
  // record whose Post... callback threw stays unacknowledged, for the
  // exchange to send again.  It ends nothing else, neither the loop's pass
  // nor a command's acknowledgement wait that this message came in during.
  for (const Route& route : kRoutes) {
    if (!EqualsNoCase(command, route.command)) continue;
    if (route.handler != nullptr) {
      InboundMessage inbound{document, message, sequence, receivedAt};
      Guarded(context, [&] { route.handler(context, inbound); });
    }
    return 0;
  }
  int reply = 3;  // a SendData that throws sent nothing as far as the driver knows
  Guarded(context, [&] { reply = SendAckFailure(context, sequence, kInboundErrorCode, "Nepoznata naredba"); });
  return reply;  // 0 sent, 3 not sent, -1 link gone
}

}  // namespace kelvaro
