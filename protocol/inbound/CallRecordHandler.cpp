// PostCharge: the charge for one call made from a room, for the guest's
// bill.  A call that can be billed is acknowledged only once PostCallRecord
// has returned: the exchange forgets a call at its positive acknowledgement,
// so a host that dies (or throws) before it has the call must leave it
// unacknowledged for the exchange to send again.  A call that cannot be
// billed is acknowledged at once and then refused with a second, negative
// acknowledgement, as the exchange has always been answered.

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

constexpr int kCallRecordCode = 105;

struct CallFields {
  std::string room, callingNumber, calledNumber;
  std::string duration, charge, impulses;
  std::string startDate, startTime;
};

// StartDate is read as dd.mm.yyyy and StartTime as a full
// "dd.mm.yyyy hh:mm:ss" whose time of day begins at character 11.
DateTime CallStart(const CallFields& f) {
  return platform::MakeDateTime(ParseDecimalInt32(LastBytes(f.startDate, 4)),
                                ParseDecimalPiece(f.startDate, 3, 2), ParseDecimalPiece(f.startDate, 0, 2),
                                ParseDecimalPiece(f.startTime, 11, 2), ParseDecimalPiece(f.startTime, 14, 2),
                                ParseDecimalPiece(f.startTime, 17, 2));
}

DateTime DurationSpan(int32_t seconds) {
  return platform::MakeTimeSpan(seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

// "Razgovor <room>: <number> <start> <charge>" and a line feed, the charge
// as printf's "%10.2f" writes it in the process locale.  The texts are
// taken as "%s" takes them, up to a NUL.
std::string CallEvent(const std::string& room, const std::string& calledNumber, const DateTime& start,
                      double charge) {
  std::string event;
  event.reserve(64 + room.size() + calledNumber.size());
  event += "Razgovor ";
  event += room.c_str();
  event += ": ";
  event += calledNumber.c_str();
  event += ' ';
  platform::AppendDateTime(event, start, "%d.%m.%Y %H:%M:%S");
  event += ' ';
  platform::AppendFixed(event, charge, 10, 2);
  event += '\n';
  return event;
}

}  // namespace

void HandleCallRecord(const HostContext& context, InboundMessage& message) {
  CallFields f;
  ReadFields(message.document, {{"Room", &f.room},
                                {"CallingNumber", &f.callingNumber},
                                {"CalledNumber", &f.calledNumber},
                                {"Duration", &f.duration},
                                {"Charge", &f.charge},
                                {"Impulses", &f.impulses},
                                {"StartDate", &f.startDate},
                                {"StartTime", &f.startTime}});
  const int32_t duration = ParseDecimalInt32(f.duration);
  const int32_t impulses = ParseDecimalInt32(f.impulses);
  const double charge = ParseCharge(f.charge);

  // A call from an unnamed room falls back to the calling extension.
  std::string room = f.room.empty() ? f.callingNumber : f.room;
  if (room.empty()) {
    SendAckSuccess(context, message.sequence);
    RefuseMessage(context, message, "Primljen je razgovor bez broja sobe (ekstenzije)",
                  "Nedostaje broj sobe (extenzija)");
    return;
  }
  if (charge == 0.0 && impulses == 0 && duration == 0) {
    SendAckSuccess(context, message.sequence);
    RefuseMessage(context, message, "Primljen je razgovor bez iznosa, broja impulsa ili trajanja",
                  "Nedostaje iznos razgovora,broj impulsa ili trajanja", true);
    return;
  }
  // Without a valid start only a call that costs something is still worth
  // billing; it reaches the host with its start marked invalid.
  const DateTime start = CallStart(f);
  if (start.status != DateTimeValid && charge == 0.0 && impulses == 0) {
    SendAckSuccess(context, message.sequence);
    RefuseMessage(context, message, "Primljen je razgovor s neispravnim danom  i satom razgovora",
                  "Neispravan dan i sat razgovora", true);
    return;
  }

  LogEvent(context, message.receivedAt, CallEvent(room, f.calledNumber, start, charge));
  const DateTime startCopy = start;
  const DateTime span = DurationSpan(duration);
  context.PostCallRecord(context.hostHandle, kCallRecordCode, &start, &startCopy, &span, room.c_str(),
                         impulses, charge, f.calledNumber.c_str());
  SendAckSuccess(context, message.sequence);
}

}  // namespace kelvaro
