#include "protocol/outbound/AcknowledgementWait.h"

#include <string>

#include "connection/EventLog.h"
#include "connection/ExceptionBoundary.h"
#include "platform/DateTimeValue.h"
#include "connection/AsciiCase.h"
#include "protocol/inbound/Dispatcher.h"
#include "protocol/inbound/FieldReader.h"
#include "protocol/inbound/NumberText.h"
#include "protocol/inbound/ReceiveMessages.h"
#include "xml/XmlDocument.h"

namespace kelvaro {
namespace {

constexpr int kConfirmed = 0;
constexpr int kNoAnswer = 1;
constexpr int kRefused = 2;

// Reads the awaited acknowledgement's verdict and logs it with the moment
// the wait began.  Without a Success field the command counts as refused:
// only an explicit "True" may confirm a guest's check-in or wake-up call.
int ReadVerdict(const HostContext& context, XmlDocument& document, const DateTime& waitBegan) {
  std::string success, errorCode, errorMessage;
  ReadFields(document, {{"Success", &success}, {"ErrorCode", &errorCode}, {"ErrorMessage", &errorMessage}});
  if (EqualsNoCase(success, "True")) {
    LogEvent(context, waitBegan, "Primljen je ACK");
    return kConfirmed;
  }
  LogEvent(context, waitBegan, "Primljen je odgovor gre\x9A" "ke " + errorCode + ":" + errorMessage);
  return kRefused;
}

}  // namespace

int WaitForAcknowledgement(const HostContext& context, int32_t sequence) {
  const DateTime waitBegan = platform::CurrentLocalTime();
  const uint32_t waitBeganMs = platform::ClockMs();
  if (StopAsked(context)) return kNoAnswer;

  XmlDocument document;  // reloaded for every text received during the wait
  std::string text;
  for (;;) {
    const int received = ReceiveMessages(context, text);
    if (received != 0) {
      // The limit is looked at only when nothing came: traffic that keeps
      // arriving is handled for as long as it lasts.
      if (platform::ElapsedSeconds(waitBeganMs, platform::ClockMs()) > kAcknowledgementSeconds)
        return received;
    } else {
      document.LoadText(text.c_str());
      if (!document.FindElement("Msg")) return kNoAnswer;
      const std::string command = document.ReadAttribute("Command");
      if (!EqualsNoCase(command, "Acknowledgement")) {
        ProcessInbound(context, text);
      } else if (ParseDecimalInt32(document.ReadAttribute("Sequence")) != sequence) {
        return kNoAnswer;  // an answer to something else: this command went unanswered
      } else {
        return ReadVerdict(context, document, waitBegan);
      }
    }
    if (StopAsked(context)) return kNoAnswer;
  }
}

}  // namespace kelvaro
