// PostCharge: the charge for one call made from a room, for the guest's
// bill.  The message is acknowledged before it is checked (the exchange
// must not resend it), then refused with a second, negative acknowledgement
// when it cannot be billed.

#include <string>

#include "driver/EventLog.h"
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

// Logs the refusal, the whole text where it helps to find the call later,
// and sends the negative acknowledgement.
void Refuse(const HostContext& context, const InboundMessage& message, const char* event,
            bool logText, const char* reply) {
  LogEvent(context, message.receivedAt, event);
  if (logText) LogEvent(context, message.receivedAt, message.text);
  SendAckFailure(context, message.sequence, kInboundErrorCode, reply);
}

}  // namespace

void HandleCallRecord(const HostContext& context, InboundMessage& message) {
  SendAckSuccess(context, message.sequence);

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
    Refuse(context, message, "Primljen je razgovor bez broja sobe (ekstenzije)", false,
           "Nedostaje broj sobe (extenzija)");
    return;
  }
  if (charge == 0.0 && impulses == 0 && duration == 0) {
    Refuse(context, message, "Primljen je razgovor bez iznosa, broja impulsa ili trajanja", true,
           "Nedostaje iznos razgovora,broj impulsa ili trajanja");
    return;
  }
  // Without a valid start only a call that costs something is still worth
  // billing; it reaches the host with its start marked invalid.
  const DateTime start = CallStart(f);
  if (start.status != DateTimeValid && charge == 0.0 && impulses == 0) {
    Refuse(context, message, "Primljen je razgovor s neispravnim danom  i satom razgovora", true,
           "Neispravan dan i sat razgovora");
    return;
  }

  LogEvent(context, message.receivedAt,
           platform::Format("Razgovor %s: %s %s %10.2f\n", room.c_str(), f.calledNumber.c_str(),
                            platform::FormatDateTime(start, "%d.%m.%Y %H:%M:%S").c_str(), charge));
  const DateTime startCopy = start;
  const DateTime span = DurationSpan(duration);
  context.PostCallRecord(context.hostHandle, kCallRecordCode, &start, &startCopy, &span, room.c_str(),
                         impulses, charge, f.calledNumber.c_str());
}

}  // namespace kelvaro
