#include "protocol/outbound/CommandSenders.h"

#include <string>
#include <vector>

#include "platform/DateTimeValue.h"
#include "protocol/outbound/AcknowledgementWait.h"
#include "protocol/outbound/MessageFormat.h"
#include "protocol/outbound/Transmit.h"

namespace kelvaro {
namespace {

enum class WakeUpFields { None, Always, WhenValid };

// The steps all six senders share.  The number is drawn before anything
// else, so it is used up even when the send fails: the exchange never sees
// two different commands under one number.
int SendCommand(const HostContext& context, const char* command, std::string_view room,
                WakeUpFields wakeUpFields = WakeUpFields::None, const DateTime* wakeUp = nullptr) {
  const int32_t sequence = NextSequence();
  std::vector<std::string> fields;
  fields.push_back(FormatDataField("Room", room, "String"));
  if (wakeUpFields == WakeUpFields::Always ||
      (wakeUpFields == WakeUpFields::WhenValid && wakeUp->status == DateTimeValid)) {
    fields.push_back(FormatDataField("WakeUpDate", platform::FormatDateTime(*wakeUp, "%d.%m.%Y"), "String"));
    fields.push_back(FormatDataField("WakeUpTime", platform::FormatDateTime(*wakeUp, "%H:%M:%S"), "String"));
  }
  const int sent = TransmitMessage(context, BuildMessage(command, sequence, fields));
  if (sent != 0) return sent;  // -1 link gone, 3 not sent: nothing to wait for
  return WaitForAcknowledgement(context, sequence);
}

}  // namespace

int SendCheckIn(const HostContext& context, std::string_view room) {
  return SendCommand(context, "CheckIn", room);
}

int SendCheckOut(const HostContext& context, std::string_view room) {
  return SendCommand(context, "CheckOut", room);
}

int SendEnable(const HostContext& context, std::string_view room) {
  return SendCommand(context, "Enable", room);
}

int SendDisable(const HostContext& context, std::string_view room) {
  return SendCommand(context, "Disable", room);
}

int SendSetWakeUp(const HostContext& context, std::string_view room, const DateTime& wakeUp) {
  return SendCommand(context, "SetWakeUp", room, WakeUpFields::Always, &wakeUp);
}

int SendCancelWakeUp(const HostContext& context, std::string_view room, const DateTime& wakeUp) {
  return SendCommand(context, "CancelWakeUp", room, WakeUpFields::WhenValid, &wakeUp);
}

}  // namespace kelvaro
