// WakeUpStatus: the outcome of a wake-up call.  Unlike the other reports it
// is refused without a positive acknowledgement first, so each message gets
// exactly one reply; one that passes its checks is acknowledged once both
// PostWakeUpStatus calls have returned, so that a host that fails before it
// has the outcome leaves the exchange to send it again.

#include <string>

#include "connection/EventLog.h"
#include "platform/DateTimeValue.h"
#include "platform/Format.h"
#include "protocol/inbound/FieldReader.h"
#include "protocol/inbound/InboundHandlers.h"
#include "protocol/inbound/NumberText.h"
#include "protocol/outbound/AckReplies.h"

namespace kelvaro {
namespace {

// Date read as dd.mm.yyyy and Time as hh:mm:ss; the seconds are the last
// two characters of Time, so a short "06:30" reads as 06:30:30.
DateTime WakeUpTime(const std::string& date, const std::string& time) {
  return platform::MakeDateTime(ParseDecimalInt32(LastBytes(date, 4)), ParseDecimalPiece(date, 3, 2),
                                ParseDecimalPiece(date, 0, 2), ParseDecimalPiece(time, 0, 2),
                                ParseDecimalPiece(time, 3, 2), ParseDecimalInt32(LastBytes(time, 2)));
}

}  // namespace

void HandleWakeUpStatus(const HostContext& context, InboundMessage& message) {
  std::string room, date, time, status;
  ReadFields(message.document, {{"Room", &room}, {"Date", &date}, {"Time", &time}, {"Status", &status}});
  if (room.empty()) {
    RefuseMessage(context, message, "Primljen je status budjenja bez broja sobe (ekstenzije)",
                  "Medostaje broj sobe (eksenzija)");
    return;
  }
  if (status.empty()) {
    RefuseMessage(context, message, "Primljen je status budjenja bez sifre statusa", "Nedostaje status budjenja");
    return;
  }

  // An impossible date or time is not refused: it reaches the host invalid.
  const DateTime wakeUp = WakeUpTime(date, time);
  const DateTime now = platform::CurrentLocalTime();
  LogEvent(context, now, platform::Format("Status bu\xF0" "enja za %s: %s", room.c_str(), status.c_str()));
  context.PostWakeUpStatus(context.hostHandle, "14", &now, &wakeUp, room.c_str(), &wakeUp, "");
  LogEvent(context, now, platform::Format("Status bu\xF0" "enja %s za %s", status.c_str(), room.c_str()));
  context.PostWakeUpStatus(context.hostHandle, "22", &now, &wakeUp, room.c_str(), &wakeUp, status.c_str());
  SendAckSuccess(context, message.sequence);
}

}  // namespace kelvaro
