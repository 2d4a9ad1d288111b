// The commands the driver sends to the exchange for front-office requests.
// Each draws a sequence number, sends the message and waits for its
// acknowledgement.  Results:
//    0  confirmed       2  refused by the exchange
//    1  no answer      -1  the link is gone
//    3  SendData failed otherwise ("Neuspjelo slanje paketa" logged)
#pragma once

#include <string_view>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

int SendCheckIn(const HostContext& context, std::string_view room);
int SendCheckOut(const HostContext& context, std::string_view room);
int SendEnable(const HostContext& context, std::string_view room);   // allow the outside line
int SendDisable(const HostContext& context, std::string_view room);  // bar the outside line

// wakeUp: the moment of the call.  SetWakeUp always carries WakeUpDate and
// WakeUpTime (empty for an invalid moment); CancelWakeUp carries them only
// for a valid one.
int SendSetWakeUp(const HostContext& context, std::string_view room, const DateTime& wakeUp);
int SendCancelWakeUp(const HostContext& context, std::string_view room, const DateTime& wakeUp);

}  // namespace kelvaro
