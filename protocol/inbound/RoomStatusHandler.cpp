// RoomStatus: a status code for a room (cleaned, minibar, ...) with the
// employer who set it.  Acknowledged like a call record: once
// PostRoomStatus has returned when it passes its checks, at once and then
// refused when it does not.

#include <string>

#include "connection/EventLog.h"
#include "platform/DateTimeValue.h"
#include "platform/Format.h"
#include "protocol/inbound/FieldReader.h"
#include "protocol/inbound/InboundHandlers.h"
#include "protocol/outbound/AckReplies.h"

namespace kelvaro {

void HandleRoomStatus(const HostContext& context, InboundMessage& message) {
  std::string room, employer, status;
  ReadFields(message.document, {{"Room", &room}, {"Employer", &employer}, {"Status", &status}});
  if (room.empty()) {
    SendAckSuccess(context, message.sequence);
    RefuseMessage(context, message, "Primljen je status sobe broja sobe (ekstenzije)",
                  "Medostaje broj sobe (ekstenzija)");
    return;
  }
  if (status.empty()) {
    SendAckSuccess(context, message.sequence);
    RefuseMessage(context, message, "Primljen je status sobe bez sifre statusa", "Nedostaje status sobe");
    return;
  }

  const DateTime date = platform::CurrentLocalTime();
  const DateTime time = platform::CurrentLocalTime();
  LogEvent(context, date, platform::Format("Room status %s  %s", status.c_str(), room.c_str()));
  context.PostRoomStatus(context.hostHandle, "21", &date, &time, room.c_str(), employer.c_str(),
                         status.c_str());
  SendAckSuccess(context, message.sequence);
}

}  // namespace kelvaro
