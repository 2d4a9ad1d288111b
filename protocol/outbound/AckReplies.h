// The driver's answers to messages from the exchange: an "Acknowledgement"
// carrying the Sequence of the message answered, positive or negative.
#pragma once

#include <cstdint>
#include <string_view>

#include "kelvaro/kelvaro.h"

namespace kelvaro {

// Sends the positive reply (Success "TRUE", ErrorCode "0", ErrorMessage
// "OK") for the received message numbered sequence.  Draws no number of
// its own.  Results as TransmitMessage: 0 sent and traced, 3 not sent
// (logged), -1 link gone.
int SendAckSuccess(const HostContext& context, int32_t sequence);

// Sends the negative reply (Success "FALSE", the error code in decimal,
// the error text with its diacritics spelled in ASCII).  The handlers pass
// 99 with a Croatian text.  Results as SendAckSuccess.
int SendAckFailure(const HostContext& context, int32_t sequence, int32_t errorCode, std::string_view errorText);

}  // namespace kelvaro
